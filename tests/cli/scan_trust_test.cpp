// What a scan tells the user about its files: large files that only share their head are not
// duplicates, an extraction that timed out is tried again by the next scans and counted as not
// read, and the previews a scan makes count as current.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/cli/scan_command.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/pipeline/scan_stages.h"
#include "lumatrove/pipeline/stages/extract.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/regex.h"
#include "tests/support/cli_run.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::run_cli;
using lumatrove::testing::RunOutput;
using lumatrove::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// A sparse file of `size` bytes whose first bytes are `head` and the rest zeros: no real disk use.
void sparse_file(const fs::path& path, std::int64_t size, const std::string& head) {
  // Makes the parent folders first, because open() creates the file but not the folders above it,
  // and the tests name files in a tree that does not exist yet.
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The length is set first and the range it adds reads as zeros. The head is then written over
  // the start, which leaves the length alone as long as `head` is shorter than `size`.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ::close(fd);
}

// A registry that knows the scan command alone, built on the given stages. The seams answer that
// geocoder and OCR are available and turn the model fetch into a no-op, so a scan here neither
// downloads a model nor depends on what the machine has installed.
CommandRegistry scan_registry(pipeline::StageFactory stages = pipeline::make_default_stages) {
  ScanSeams seams(std::move(stages));
  seams.geocoder_available = [] { return true; };
  seams.ocr_available = [] { return true; };
  seams.fetch_vision_model = [](std::ostream&, bool) {};
  CommandRegistry registry;
  registry.add(scan_command(std::move(seams)));
  return registry;
}

// Each test gets its own temporary folder, with the scanned tree and the catalog side by side in
// it. The catalog therefore never turns up among the files that a scan discovers.
class ScanTrustTest : public ::testing::Test {
 protected:
  // Runs one complete scan command. The scans of a test meet in the same catalog file, which is
  // how a first scan followed by rescans is played out.
  RunOutput scan(const CommandRegistry& registry) {
    return run_cli({"scan", tree_.string(), "--db", db_.string(), "--quiet"}, registry);
  }
  // Runs any other subcommand against the same catalog. No registry is passed, so the program's
  // own set of commands is used and not the one with replaced seams.
  RunOutput command(std::vector<std::string> args) {
    args.push_back("--db");
    args.push_back(db_.string());
    return run_cli(args);
  }
  // Opens a new read-only connection at each call, so a check made after a command sees what that
  // command committed. Used as a temporary, it is gone again at the end of the statement.
  db::Connection catalog() const { return db::open_db_readonly(db_); }

  // Must stay declared before `tree_` and `db_`: members are initialised in declaration order and
  // both paths are built from this one.
  TempDir dir_;
  fs::path tree_ = dir_ / "tree";
  fs::path db_ = dir_ / "catalog" / "lumatrove.db";
};

TEST_F(ScanTrustTest, DifferentLargeFilesWithTheSameHeadAreNotOfferedAsDuplicates) {
  // 500 MiB, 2 GiB and 2 GiB + 1 byte with the same first 64 MiB.
  const std::string head = "the same first bytes";
  sparse_file(tree_ / "video.mkv.part", 524'288'000, head);
  // 2 GiB is 2^31 bytes, one more than a signed 32-bit number can hold, so sizes have to travel as
  // 64-bit values to be told apart here. The next file is a single byte longer, the smallest
  // difference that sizes can show.
  sparse_file(tree_ / "disk.img", 2'147'483'648, head);
  sparse_file(tree_ / "disk-grown.img", 2'147'483'649, head);
  const RunOutput r = scan(scan_registry());
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("dupes: 0"));

  db::Connection conn = catalog();
  // With the default settings even the smallest of the three, at 500 MiB, is fingerprinted by its
  // head.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE is_partial_hash = 1"), 3);
  // The sampled part is the same text followed by zeros in all three files, so their digests
  // agree. Grouping by this digest alone would offer three different files as copies.
  EXPECT_EQ(conn.scalar("SELECT COUNT(DISTINCT blake3) FROM files"), 1) << "one head digest";
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM duplicate_groups"), 0);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE duplicate_group_id IS NOT NULL"), 0);
  // Sizes differ, so no whole content was read.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE full_blake3 IS NOT NULL"), 0);
  const RunOutput listed = command({"duplicates"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "No duplicate groups found.\n");
}

// The real stages with settings changed by `tweak`; with `test_worker`, photos are extracted by
// the test worker program.
class TweakedStages : public pipeline::ScanStages {
 public:
  // `tweak` is kept and applied again for each stage call. It has to make the same change each
  // time, or the stages of one scan would work with different settings.
  TweakedStages(std::function<void(models::ScanConfig&)> tweak, bool test_worker)
      : tweak_(std::move(tweak)), test_worker_(test_worker) {}

  // The four stage methods share one pattern: build a changed context on the stack, then hand the
  // queues and that context to the real stage. The changed settings live until the real stage
  // returns.
  void discover(const std::string& root, std::int64_t drive_id, std::int64_t scan_id,
                pipeline::RecordQueue<models::FileRecord>& out,
                const pipeline::StageContext& ctx) override {
    Tweaked t(ctx, tweak_);
    real_->discover(root, drive_id, scan_id, out, t.ctx);
  }
  void classify(pipeline::RecordQueue<models::FileRecord>& in,
                pipeline::RecordQueue<models::ClassifiedRecord>& out,
                const pipeline::StageContext& ctx) override {
    Tweaked t(ctx, tweak_);
    real_->classify(in, out, t.ctx);
  }
  void hash(pipeline::RecordQueue<models::ClassifiedRecord>& in,
            pipeline::RecordQueue<models::HashedRecord>& out,
            const pipeline::StageContext& ctx) override {
    Tweaked t(ctx, tweak_);
    real_->hash(in, out, t.ctx);
  }
  void extract(pipeline::RecordQueue<models::HashedRecord>& in,
               pipeline::RecordQueue<models::ExtractedRecord>& out,
               const pipeline::StageContext& ctx) override {
    Tweaked t(ctx, tweak_);
    if (!test_worker_) {
      real_->extract(in, out, t.ctx);
      return;
    }
    // The stage gets this one route, for photos, in place of the default ones, together with the
    // path of the test worker program. The other stages still run their real code, so discovery,
    // hashing and storing are tested as they are.
    pipeline::ExtractorRoute route;
    route.handler = lumatrove::Handler::kPhoto;
    route.name = "by_name";
    route.isolated = true;
    std::vector<pipeline::ExtractorRoute> routes;
    routes.push_back(std::move(route));
    pipeline::ExtractStage(std::move(routes), LUMATROVE_FAKE_EXTRACT_WORKER).run(in, out, t.ctx);
  }
  // These questions go to the same `real_` object that ran discover(), so the answers describe the
  // walk that took place. They take no stage context, so there is nothing to tweak.
  std::optional<pipeline::WalkSummary> walk_summary() const override {
    return real_->walk_summary();
  }
  std::string walked_root() const override { return real_->walked_root(); }
  repository::RootCheck check_root(db::Connection& conn, std::int64_t drive_id,
                                   const std::string& root) const override {
    return real_->check_root(conn, drive_id, root);
  }

 private:
  // Holds a private copy of the settings and a context that points at it; the caller's settings
  // stay as they were. Since `ctx.config` points into the object itself, a copy or a move would
  // keep pointing at the old one, so it is used as a local variable and never passed on whole.
  struct Tweaked {
    Tweaked(const pipeline::StageContext& given,
            const std::function<void(models::ScanConfig&)>& tweak)
        : config(*given.config), ctx(given) {
      tweak(config);
      // The copied context still points at the caller's settings until this line; without it the
      // tweak would have no effect.
      ctx.config = &config;
    }
    models::ScanConfig config;
    pipeline::StageContext ctx;
  };
  std::function<void(models::ScanConfig&)> tweak_;
  bool test_worker_;
  std::unique_ptr<pipeline::ScanStages> real_ = pipeline::make_default_stages();
};

// Wraps the stages in a factory for scan_registry(). The lambda captures by value because the
// registry keeps it after this function has returned, and each call of the factory makes a fresh
// set of stages.
CommandRegistry tweaked_registry(std::function<void(models::ScanConfig&)> tweak,
                                 bool test_worker = false) {
  return scan_registry([tweak, test_worker] {
    return std::make_unique<TweakedStages>(tweak, test_worker);
  });
}

TEST_F(ScanTrustTest, StoredHeadOnlyGroupIsUnconfirmedUntilARescanComparesWholeContents) {
  // Two copies and a file of another size that an earlier build grouped by their heads alone.
  const std::int64_t big = kPartialHashSampleBytes + 4096;
  // The first two files are equal byte for byte. The third has one more zero at the end: the same
  // head digest, but another size and so another content. All three are longer than the sample, so
  // the digest leaves their last bytes out.
  sparse_file(tree_ / "a.img", big, "head");
  sparse_file(tree_ / "b.img", big, "head");
  sparse_file(tree_ / "grown.img", big + 1, "head");
  // Files of this size are fingerprinted from their first 64 MiB alone.
  const CommandRegistry registry =
      tweaked_registry([](models::ScanConfig& config) { config.hash_partial_threshold_bytes = 4; });
  // This scan fills the catalog with genuine file rows. The statements below then reshape them
  // into what the earlier build stored.
  ASSERT_EQ(scan(registry).code, 0);
  {
    db::Connection conn = db::open_db(db_);
    // Any of the rows will do as the source of the digest, since all three files share it. The
    // group is stored as confirmed (0) with three members, which is the claim that the migration
    // has to take back.
    conn.execute(
        "INSERT INTO duplicate_groups (blake3, group_type, is_partial_hash, member_count, "
        "total_size_bytes, created_at, updated_at) SELECT blake3, 'exact', 0, 3, 3 * ?, 0, 0 "
        "FROM files LIMIT 1",
        {big});
    // Has to follow the insert on the same connection, because last_insert_rowid() names the row
    // inserted last. With no WHERE clause all three files join the group.
    conn.execute("UPDATE files SET duplicate_group_id = last_insert_rowid(), full_blake3 = NULL");
    // Drops whatever groups the first scan formed. The inserted group has the highest id, and the
    // files already point at it, so none is left with a deleted group.
    conn.execute("DELETE FROM duplicate_groups WHERE id != (SELECT MAX(id) FROM duplicate_groups)");
    // The catalog as the earlier build left it: before the whole-content column.
    conn.execute("DELETE FROM schema_version WHERE version >= 32");
    // Both edits are needed to play the old catalog: the version rows tell which migrations have
    // run, and the column is what the older schema did not have.
    conn.execute("ALTER TABLE files DROP COLUMN full_blake3");
    // The commands below open their own connections, so the edits have to be committed before this
    // one closes at the end of the block.
    conn.commit();
  }

  // Opening the catalog migrates it: the group is kept, marked unconfirmed, offers nothing.
  const RunOutput listed = command({"duplicates"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("3 files"));
  EXPECT_THAT(listed.out, HasSubstr("unconfirmed"));
  // An unconfirmed group must not claim that space could be won back. The same text is expected
  // further down, once the contents have been compared.
  EXPECT_THAT(listed.out, Not(HasSubstr(" wasted\n")));
  EXPECT_EQ(catalog().scalar("SELECT is_partial_hash FROM duplicate_groups"), 1);
  EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM files WHERE duplicate_group_id IS NOT NULL"), 3);

  // A rescan compares whole contents: the two copies form a confirmed group, the other leaves.
  ASSERT_EQ(scan(registry).code, 0);
  db::Connection conn = catalog();
  // Members are counted through the join and not read from the stored count, so the row shows
  // which files really point at the group. Equal smallest and largest sizes rule out a mixed
  // group, and the last column checks that the key is now the digest of the whole content and not
  // of the head.
  const auto groups = conn.query(
      "SELECT g.is_partial_hash, COUNT(f.id) AS live, MIN(f.size_bytes) AS lo, "
      "MAX(f.size_bytes) AS hi, g.blake3 = MIN(f.full_blake3) AS keyed_by_content "
      "FROM duplicate_groups g JOIN files f ON f.duplicate_group_id = g.id GROUP BY g.id");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["is_partial_hash"], 0);
  EXPECT_EQ(groups[0]["live"], 2);
  EXPECT_EQ(groups[0]["lo"], big);
  EXPECT_EQ(groups[0]["hi"], big);
  EXPECT_EQ(groups[0]["keyed_by_content"], 1);
  // The join above cannot show a file without a group, so the one that left is looked up by name.
  EXPECT_TRUE(conn.scalar("SELECT duplicate_group_id FROM files WHERE filename = 'grown.img'")
                  .is_null());
  const RunOutput after = command({"duplicates"});
  EXPECT_THAT(after.out, HasSubstr("2 files"));
  EXPECT_THAT(after.out, HasSubstr(" wasted\n"));
  EXPECT_THAT(after.out, Not(HasSubstr("unconfirmed")));
}

TEST_F(ScanTrustTest, TimedOutExtractionIsTriedAgainByTheNextScansAndCountedAsNotRead) {
  // Lies beside the tree, so nothing put there is counted among the three discovered files, and it
  // lasts across all four scans.
  const fs::path marks = dir_ / "marks";
  fs::create_directories(marks);
  lumatrove::testing::ScopedEnv env("LUMATROVE_FAKE_WORKER_MARKS", marks.c_str());
  dir_.write("tree/hang-once.jpg", "slow the first time");
  dir_.write("tree/hang.jpg", "always slow");
  dir_.write("tree/ok.jpg", "quick");
  // One second keeps the test short, as `hang.jpg` has to run into the limit three times. The last
  // argument selects the test worker, so the files need not hold real image data.
  const CommandRegistry registry = tweaked_registry(
      [](models::ScanConfig& config) { config.extract_worker_timeout_secs = 1; }, true);
  // Reads one file's state afresh at each call. The left join keeps a file that has no metadata
  // yet, with a null title, and the inner query counts its recorded failures. The result is
  // dereferenced at once, so the name must be in the catalog.
  auto file = [&](const std::string& name) {
    return *catalog().query_one(
        "SELECT f.status, f.retry_count, f.extractor_failure_version, m.title, "
        "(SELECT COUNT(*) FROM file_errors e WHERE e.file_id = f.id) AS failures "
        "FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id WHERE f.filename = ?",
        {name});
  };
  auto scan_row = [&] {
    return *catalog().query_one(
        "SELECT files_discovered, files_extracted, files_errored FROM scans "
        "ORDER BY id DESC LIMIT 1");
  };

  // First scan: both slow files time out; the summary counts them and says what happens next.
  const RunOutput first = scan(registry);
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  EXPECT_THAT(first.out, HasSubstr("discovered: 3  extracted: 1  "));
  EXPECT_THAT(first.out, HasSubstr("Not read: 2 files (2 timed out). The next scan tries them "
                                   "again (a time-out or a reader that stopped is tried up to 3 "
                                   "times in all)."));
  EXPECT_EQ(file("hang-once.jpg")["status"], FileStatus::kTimeout);
  EXPECT_EQ(file("hang-once.jpg")["retry_count"], 1);
  // Null means that the file has not been given up: a later scan may still try it. Compare the
  // third scan, where the field is filled in.
  EXPECT_TRUE(file("hang-once.jpg")["extractor_failure_version"].is_null());
  EXPECT_EQ(scan_row(), (Row{{"files_discovered", 3}, {"files_extracted", 1}, {"files_errored", 2}}));

  // Second scan: the file that timed out once is read now; the other is tried again.
  const RunOutput second = scan(registry);
  ASSERT_EQ(second.code, 0) << second.err << second.out;
  // The three discovered files add up as one read now, one unchanged (`ok.jpg`) and one not read.
  EXPECT_THAT(second.out, HasSubstr("discovered: 3  extracted: 1  "));
  EXPECT_THAT(second.out, HasSubstr("Unchanged: 1"));
  EXPECT_THAT(second.out, HasSubstr("Not read: 1 file (1 timed out). The next scan tries it"));
  EXPECT_EQ(file("hang-once.jpg")["status"], FileStatus::kExtracted);
  EXPECT_EQ(file("hang-once.jpg")["title"], "hang-once.jpg");
  // A successful read sets the count back to zero, so earlier time-outs do not use up the attempts
  // of a later failure.
  EXPECT_EQ(file("hang-once.jpg")["retry_count"], 0);
  EXPECT_EQ(file("hang.jpg")["retry_count"], 2);

  // Third scan: the third attempt also times out, so the file is kept failed with its reason.
  const RunOutput third = scan(registry);
  ASSERT_EQ(third.code, 0) << third.err << third.out;
  // After the last attempt the message no longer promises a retry. It names what would bring one
  // about and prints a command with this tree's path filled in.
  EXPECT_THAT(third.out, HasSubstr("Not read: 1 file (1 timed out). It stays unread until the "
                                   "file or this version of Lumatrove changes; to read every file "
                                   "again now, run: lumatrove scan --force-reextract " +
                                   tree_.string()));
  const Row kept = file("hang.jpg");
  EXPECT_EQ(kept["status"], FileStatus::kTimeout);
  EXPECT_EQ(kept["retry_count"], 3);
  // Together with the count of 3 this marks the file as given up for the present version, which
  // matches the condition in the message above.
  EXPECT_FALSE(kept["extractor_failure_version"].is_null());
  EXPECT_EQ(kept["failures"], 3);

  // Fourth scan: not tried again, still counted as not read.
  const RunOutput fourth = scan(registry);
  ASSERT_EQ(fourth.code, 0) << fourth.err << fourth.out;
  // Still 3 recorded failures, so no fourth attempt was made. The scan row below nevertheless
  // counts the file, because it remains unread.
  EXPECT_EQ(file("hang.jpg")["failures"], 3);
  EXPECT_THAT(fourth.out, HasSubstr("Not read: 1 file (1 timed out). It stays unread"));
  EXPECT_EQ(scan_row()["files_errored"], 1);
}

TEST_F(ScanTrustTest, FreshScansPreviewsCountAsCurrent) {
  fs::create_directories(tree_);
  lumatrove::testing::save_image(lumatrove::testing::marked_image(64, 48), tree_ / "upright.jpg");
  lumatrove::testing::save_image(lumatrove::testing::marked_image(64, 48), tree_ / "turned.jpg",
                                 6);
  lumatrove::testing::save_image(lumatrove::testing::marked_image(40, 30), tree_ / "plain.png");
  ASSERT_EQ(scan(scan_registry()).code, 0);

  db::Connection conn = catalog();
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM file_metadata WHERE thumbnail_path IS NOT NULL"), 3);
  // Having a preview path is not enough: the state, the engine and its version must fit too.
  // Version 2 is the one that the status report below calls current.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM preview_state WHERE state = 'available' "
                        "AND engine = 'image-raster' AND engine_version = 2"),
            3);
  const RunOutput status = command({"preview-status"});
  ASSERT_EQ(status.code, 0) << status.err;
  // The pattern allows any number of blanks before the figure, so a change in column width does
  // not matter, while the line break after it keeps 3 from matching 30.
  EXPECT_TRUE(util::Regex("verified current \\(v2\\): +3\n").contains(status.out)) << status.out;
  EXPECT_TRUE(util::Regex("pre-orientation policy: +0\n").contains(status.out)) << status.out;
  // The repair has to agree with the status report: previews counted as current leave it nothing
  // to check. The dry run asks for the count alone.
  const RunOutput repair = command({"repair", "orientation", "--dry-run"});
  ASSERT_EQ(repair.code, 0) << repair.err;
  EXPECT_TRUE(util::Regex("Eligible for orientation check: +0\n").contains(repair.out))
      << repair.out;
}

}  // namespace
}  // namespace lumatrove::cli
