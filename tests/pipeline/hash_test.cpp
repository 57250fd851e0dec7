/*
 * Runs the hash stage against real files and a real catalog, then checks three results: the
 * records passed on, the events raised and the rows stored. Most tests put files on disk with
 * matching catalog rows, feed the classified records through queues, run the stage on the test's
 * own thread and drain the output afterwards. The cases cover digests, duplicate grouping,
 * unchanged and unreadable files, and failure of the catalog. Two longer tests check that batched
 * writes equal single ones, and which status a row holds once a grouped commit is made.
 */
#include "lumatrove/pipeline/stages/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/pipeline/hashing.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/stage_harness.h"

namespace lumatrove::pipeline {
namespace {

using models::EventType;
using testing::CatalogFixture;
using testing::StageHarness;
using testing::TempDir;

// GoogleTest builds a new fixture for each test, so each starts with its own folder, catalog and
// scan. Change `config` before calling hash(), which copies it into the harness.
class HashStageTest : public ::testing::Test {
 protected:
  // A file on disk and its classified record with a fresh catalog row.
  models::ClassifiedRecord file(const std::string& name, const std::string& content) {
    const auto path = disk.write(name, content);
    testing::FileSpec spec;
    spec.path = path.string();
    // The size is taken from the content, so the row and the record agree with the file on disk,
    // and the partial-hash threshold can be tested through the content's length.
    spec.size_bytes = static_cast<std::int64_t>(content.size());
    return classified(spec, cat.add_file(spec));
  }

  // Builds the record without touching the disk, so tests can also describe files that are missing
  // or are not regular files. The id must be that of a row already in the catalog.
  models::ClassifiedRecord classified(const testing::FileSpec& spec, std::int64_t id) {
    models::FileRecord f;
    f.path = spec.path;
    f.filename = std::filesystem::path(spec.path).filename().string();
    f.size_bytes = spec.size_bytes;
    f.drive_id = cat.default_drive();
    f.scan_id = scan_id;
    return models::ClassifiedRecord::from_file_record(f, "application/octet-stream", "generic", id);
  }

  // `ended` tells whether draining the output met the end marker, which shows that the stage
  // closed its queue.
  struct Run {
    std::vector<models::HashedRecord> records;
    std::vector<models::ScanEvent> events;
    bool ended = false;
  };

  // Input is fed in full before the run and output is read only after it, all on one thread. The
  // queues must therefore hold every record without blocking, or the test would hang.
  Run hash(std::vector<models::ClassifiedRecord> records) {
    StageHarness h(&cat.conn());
    h.config = config;
    RecordQueue<models::ClassifiedRecord> in(0);
    RecordQueue<models::HashedRecord> out(0);
    testing::feed(in, std::move(records));
    HashStage().run(in, out, h.ctx());
    auto drained = testing::drain(out);
    return {std::move(drained.records), h.take_events(), drained.ended};
  }

  // The result is dereferenced unchecked, so the id must belong to an existing row.
  Row row(std::int64_t id) {
    return *cat.conn().query_one(
        "SELECT status, blake3, sha256, is_partial_hash, duplicate_group_id, last_error_stage, "
        "last_error_message FROM files WHERE id = ?",
        {id});
  }

  TempDir disk;
  CatalogFixture cat;
  // Declared after `cat` because members are initialised in order of declaration and this one
  // needs the catalog to be ready.
  std::int64_t scan_id = cat.add_scan();
  models::ScanConfig config;
};

TEST_F(HashStageTest, StoresDigestsAndPassesThemOn) {
  const auto rec = file("a.txt", "abc");
  const Run run = hash({rec});
  ASSERT_TRUE(run.ended);
  ASSERT_EQ(run.records.size(), 1u);
  // The well-known BLAKE3 and SHA-256 digests of "abc", written out so that the check does not
  // depend on the project's own hashing code.
  EXPECT_EQ(run.records[0].blake3,
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(run.records[0].sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(run.records[0].is_partial_hash);
  const Row r = row(rec.file_id);
  EXPECT_EQ(r["status"], "hashed");
  EXPECT_EQ(r["blake3"], run.records[0].blake3);
  EXPECT_TRUE(run.events.empty());
}

TEST_F(HashStageTest, PartialFlagFromTheConfiguredThreshold) {
  // The threshold is inclusive: "four" has exactly 4 bytes and counts as partial, while "one" has
  // 3 and does not.
  config.hash_partial_threshold_bytes = 4;
  const auto at = file("at.bin", "four");
  const auto below = file("below.bin", "one");
  const Run run = hash({at, below});
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_TRUE(run.records[0].is_partial_hash);
  EXPECT_FALSE(run.records[1].is_partial_hash);
  EXPECT_EQ(row(at.file_id)["is_partial_hash"], 1);
}

TEST_F(HashStageTest, IdenticalNewFilesAreScanDuplicatesOfTheFirst) {
  const auto first = file("one.jpg", "same bytes");
  const auto second = file("two.jpg", "same bytes");
  const auto third = file("sub/three.jpg", "same bytes");
  const auto other = file("other.jpg", "different");
  // The unrelated file sits between the copies, so a match cannot depend on the copies being
  // neighbours in the queue.
  const Run run = hash({first, other, second, third});
  ASSERT_EQ(run.events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& ev = run.events[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(ev.event_type, EventType::DUPLICATE_FOUND);
    EXPECT_EQ(ev.duplicate_classification, "SCAN_DUPLICATE");
    EXPECT_EQ(ev.duplicate_match_path, first.path);
    // The first file raises no event but is counted, so the second copy reports 2 and the third
    // reports 3.
    EXPECT_EQ(ev.duplicate_count, static_cast<std::int64_t>(i + 2));
    EXPECT_EQ(ev.scan_id, scan_id);
  }
  EXPECT_EQ(run.events[0].duplicate_file_path, second.path);
  EXPECT_EQ(run.events[1].duplicate_file_path, third.path);
  const Json group = row(first.file_id)["duplicate_group_id"];
  // The column is null for a file without a group, so this must hold before the value is read as
  // an integer below.
  ASSERT_TRUE(group.is_number_integer());
  EXPECT_EQ(run.events[0].duplicate_group_id, group.get<std::int64_t>());
  EXPECT_EQ(row(second.file_id)["duplicate_group_id"], group);
  EXPECT_EQ(row(third.file_id)["duplicate_group_id"], group);
  EXPECT_TRUE(row(other.file_id)["duplicate_group_id"].is_null());
  EXPECT_EQ(cat.conn().scalar("SELECT member_count FROM duplicate_groups WHERE id = ?", {group}),
            3);
}

TEST_F(HashStageTest, ContentAlreadyCataloguedIsACatalogDuplicate) {
  // Written only to obtain the digests of this content; the probe gets no row and is not queued.
  const auto probe = disk.write("probe.bin", "archived content");
  // The content is 16 bytes long, far below the threshold of 2^40, so it is fingerprinted whole,
  // as the small files hashed below are.
  const models::HashResult digest = fingerprint_file(probe.string(), 16, 1LL << 40);
  testing::FileSpec old;
  // Nothing is written at this path, so the match has to come from the digests stored on the row.
  old.path = "/vol/old/archived.bin";
  old.drive_id = cat.add_drive("/vol/old");
  old.status = FileStatus::kExtracted;
  old.blake3 = digest.blake3;
  old.sha256 = digest.sha256;
  const std::int64_t old_id = cat.add_file(old);
  const auto fresh = file("copy.bin", "archived content");
  const auto twin = file("copy2.bin", "archived content");
  const Run run = hash({fresh, twin});
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0].duplicate_classification, "CATALOG_DUPLICATE");
  EXPECT_EQ(run.events[0].duplicate_match_path, "/vol/old/archived.bin");
  // The archived file and the fresh copy make 2; the twin then joins the same group and makes 3.
  EXPECT_EQ(run.events[0].duplicate_count, 2);
  // The second copy of this scan matches the first copy of this scan, not the old file.
  EXPECT_EQ(run.events[1].duplicate_classification, "SCAN_DUPLICATE");
  EXPECT_EQ(run.events[1].duplicate_match_path, fresh.path);
  EXPECT_EQ(run.events[1].duplicate_count, 3);
  EXPECT_EQ(row(old_id)["duplicate_group_id"], row(fresh.file_id)["duplicate_group_id"]);
}

TEST_F(HashStageTest, LargeFilesOfOneSizeAndHeadAreGroupedOnlyWhenWholeContentsMatch) {
  // Fingerprinted from their first 64 MiB, which all four share; only two are copies.
  config.hash_partial_threshold_bytes = 4;
  // The extra 4096 bytes put each tail beyond the sampled head, so files that differ only in their
  // tails have the same head digest.
  const std::int64_t size = kPartialHashSampleBytes + 4096;
  // Extending an empty file with ftruncate makes it read as zeros without writing 64 MiB. The tail
  // is then written over the last bytes: "tail one" is 8 bytes long, so it starts at `bytes` - 8.
  auto sparse = [&](const std::string& name, std::int64_t bytes, const std::string& tail) {
    const auto path = disk.write(name, "");
    const int fd = ::open(path.c_str(), O_WRONLY);
    EXPECT_EQ(::ftruncate(fd, bytes), 0);
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), bytes - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    testing::FileSpec spec;
    spec.path = path.string();
    spec.size_bytes = bytes;
    spec.modified_at = st.st_mtime;  // as the scan recorded it
    return classified(spec, cat.add_file(spec));
  };
  const auto first = sparse("first.img", size, "tail one");
  const auto other = sparse("other.img", size, "tail two");
  const auto copy = sparse("copy.img", size, "tail one");
  // One byte longer, with the same head and the same tail text, so only its size sets it apart
  // from `first`.
  const auto longer = sparse("longer.img", size + 1, "tail one");
  const Run run = hash({first, other, copy, longer});
  ASSERT_EQ(run.records.size(), 4u);

  // `other` agrees with `first` in size and head, yet raises no event because the whole contents
  // differ.
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].duplicate_file_path, copy.path);
  EXPECT_EQ(run.events[0].duplicate_match_path, first.path);
  EXPECT_EQ(run.events[0].duplicate_classification, "SCAN_DUPLICATE");
  const Json group = row(first.file_id)["duplicate_group_id"];
  ASSERT_TRUE(group.is_number_integer());
  EXPECT_EQ(row(copy.file_id)["duplicate_group_id"], group);
  EXPECT_TRUE(row(other.file_id)["duplicate_group_id"].is_null());
  EXPECT_TRUE(row(longer.file_id)["duplicate_group_id"].is_null());
  // The group is keyed by the whole content, which the head digest on the rows is not.
  const Row g = *cat.conn().query_one(
      "SELECT blake3, is_partial_hash, member_count FROM duplicate_groups WHERE id = ?", {group});
  EXPECT_EQ(g["is_partial_hash"], 0);
  EXPECT_EQ(g["member_count"], 2);
  // A threshold of 2^62 is far above this size, so the file is read whole here, giving the value
  // the group should be keyed by.
  EXPECT_EQ(g["blake3"], fingerprint_file(first.path, size, 1LL << 62).blake3);
  EXPECT_NE(g["blake3"], row(first.file_id)["blake3"]);
  // Whole contents were read only where a size and head met: never for the longer file.
  EXPECT_EQ(cat.conn().scalar("SELECT COUNT(*) FROM files WHERE full_blake3 IS NOT NULL"), 3);
  EXPECT_TRUE(
      cat.conn().scalar("SELECT full_blake3 FROM files WHERE id = ?", {longer.file_id}).is_null());
}

TEST_F(HashStageTest, UnchangedFileIsNotReadAndRaisesNoDuplicate) {
  testing::FileSpec spec;
  // The file does not exist, so any attempt to read it would show up as an error status instead of
  // the "extracted" expected at the end.
  spec.path = (disk.path() / "never-created.bin").string();
  spec.status = FileStatus::kExtracted;
  spec.blake3 = std::string(64, 'c');
  spec.sha256 = std::string(64, 'd');
  const std::int64_t id = cat.add_file(spec);
  // A second row with the same digests. If the stage looked for duplicates of an unchanged file,
  // it would find this one and raise an event.
  testing::FileSpec same = spec;
  same.path = "/vol/default/same-content.bin";
  cat.add_file(same);
  auto rec = classified(spec, id);
  rec.incremental_skip = true;
  rec.blake3 = spec.blake3;
  rec.sha256 = spec.sha256;
  // Set to true although the file is tiny, so the check below shows that the flag is carried over
  // and not worked out again from the size.
  rec.is_partial_hash = true;
  const Run run = hash({rec});
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].blake3, *spec.blake3);
  EXPECT_TRUE(run.records[0].is_partial_hash);
  EXPECT_EQ(run.records[0].hash_duration_ms, 0);
  EXPECT_TRUE(run.records[0].incremental_skip);
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(row(id)["status"], "extracted");
}

TEST_F(HashStageTest, UnreadableFileIsRecordedAndStillPassedOn) {
  // A file removed after discovery, whose row still carries digests of earlier content.
  testing::FileSpec spec;
  spec.path = (disk.path() / "vanished.bin").string();
  spec.status = FileStatus::kExtracted;
  spec.blake3 = std::string(64, 'e');
  spec.sha256 = std::string(64, 'f');
  const std::int64_t id = cat.add_file(spec);
  const Run run = hash({classified(spec, id)});
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_TRUE(run.records[0].blake3.empty());
  EXPECT_TRUE(run.records[0].sha256.empty());
  const Row r = row(id);
  EXPECT_EQ(r["status"], "io_error");
  EXPECT_EQ(r["last_error_stage"], "hash");
  EXPECT_EQ(r["last_error_message"], "No such file or directory: '" + spec.path + "'");
  // Stale digests are gone, so the file can neither look unchanged nor match old content.
  EXPECT_TRUE(r["blake3"].is_null());
  const auto errors = cat.conn().query(
      "SELECT stage, error_type, error_message, scan_id FROM file_errors WHERE file_id = ?", {id});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["stage"], "hash");
  EXPECT_EQ(errors[0]["error_type"], "OSError");
  EXPECT_EQ(errors[0]["error_message"], r["last_error_message"]);
  EXPECT_EQ(errors[0]["scan_id"], scan_id);
  // The error path must finish its own transaction; one left open would hold its writes back from
  // other connections.
  EXPECT_FALSE(cat.conn().in_transaction());
}

TEST_F(HashStageTest, NamedPipeReachingTheStageIsAnErrorNotAHang) {
  const auto fifo = disk.path() / "pipe";
  // Opening a pipe for reading normally blocks until a writer opens it, and none does here, so a
  // stage that simply opened the path would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::FileSpec spec;
  spec.path = fifo.string();
  const std::int64_t id = cat.add_file(spec);
  const Run run = hash({classified(spec, id)});
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(row(id)["status"], "io_error");
}

// Records taken together (more than one batch of them, with duplicates within and across batches,
// an unreadable file, an unchanged one, one large enough to end a batch by its bytes, and rows
// whose earlier digest is the new content of a file before or after them in the batch) store the
// rows that hashing them one run at a time stores.
TEST(HashStageBatches, BatchedWritesStoreWhatOneByOneWritesStore) {
  TempDir disk;
  struct Spec {
    std::string name;
    std::string content;  // empty: the file is never written
  };
  std::vector<Spec> specs;
  // Two full batches and nine records over, so the run also ends on a batch that is not full.
  const std::size_t n = kHashWriteBatch * 2 + 9;
  for (std::size_t i = 0; i < n; ++i) {
    // Every seventh file repeats an earlier content; a few are missing on disk.
    std::string content =
        i % 7 == 6 ? "content " + std::to_string(i % 5) : "content " + std::to_string(i);
    // Clears files 40, 81 and 122. The check for three errors below relies on `n` lying between
    // 123 and 163, so a change to kHashWriteBatch may need a change here too.
    if (i % 41 == 40) content.clear();
    specs.push_back({"f" + std::to_string(i) + ".bin", content});
  }
  // One byte over the byte limit, so this file alone is enough to end a batch before its record
  // count does.
  specs[20].content = std::string(kHashWriteBatchBytes + 1, 'L');
  for (const Spec& spec : specs) {
    if (!spec.content.empty()) disk.write(spec.name, spec.content);
  }
  // Rows left "hashed" with an earlier digest: file 10's is file 5's new content (met first),
  // file 12's is file 18's (met after file 12 has been written again).
  auto digest_of = [&](std::size_t i) {
    const auto path = disk.path() / specs[i].name;
    return fingerprint_file(path.string(), static_cast<std::int64_t>(specs[i].content.size()),
                            models::ScanConfig{}.hash_partial_threshold_bytes)
        .blake3;
  };
  const std::map<std::size_t, std::string> earlier = {{10, digest_of(5)}, {12, digest_of(18)}};

  // Both ways read the same files but start from a new catalog filled in the same order, so row
  // ids can be compared between them.
  auto run = [&](bool one_by_one) {
    CatalogFixture cat;
    const std::int64_t scan = cat.add_scan();
    std::vector<models::ClassifiedRecord> records;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      testing::FileSpec f;
      f.path = (disk.path() / specs[i].name).string();
      f.size_bytes = static_cast<std::int64_t>(specs[i].content.size());
      // The digests given to file 3 are not those of its content on disk, so reading it despite
      // the skip flag would change the stored row.
      if (i == 3) {
        f.status = FileStatus::kExtracted;
        f.blake3 = std::string(64, 'a');
        f.sha256 = std::string(64, 'b');
      }
      if (const auto it = earlier.find(i); it != earlier.end()) {
        f.status = FileStatus::kHashed;
        f.blake3 = it->second;
        f.sha256 = std::string(64, 'c');
      }
      models::FileRecord rec;
      rec.path = f.path;
      rec.filename = specs[i].name;
      rec.size_bytes = f.size_bytes;
      rec.drive_id = cat.default_drive();
      rec.scan_id = scan;
      const std::int64_t id = cat.add_file(f);
      records.push_back(models::ClassifiedRecord::from_file_record(rec, "application/octet-stream",
                                                                   "generic", id));
      if (i == 3) {
        records.back().incremental_skip = true;
        records.back().blake3 = f.blake3;
        records.back().sha256 = f.sha256;
      }
    }
    std::size_t passed = 0;
    // Each call is a complete run of the stage on a new harness over the same catalog, so a call
    // with one record cannot share a batch with another.
    auto hash = [&](std::vector<models::ClassifiedRecord> batch) {
      StageHarness h(&cat.conn());
      RecordQueue<models::ClassifiedRecord> in(0);
      RecordQueue<models::HashedRecord> out(0);
      testing::feed(in, std::move(batch));
      HashStage().run(in, out, h.ctx());
      passed += testing::drain(out).records.size();
    };
    if (one_by_one) {
      for (auto& rec : records) hash({rec});
    } else {
      hash(records);
    }
    // Unreadable and unchanged files are passed on too, so the count must equal the number of
    // specs.
    EXPECT_EQ(passed, specs.size());
    db::Connection& c = cat.conn();
    // Group ids are among the compared columns, so batching must also create the groups in the
    // same order as single runs do.
    return std::vector<std::vector<Row>>{
        c.query("SELECT id, status, blake3, sha256, is_partial_hash, duplicate_group_id, "
                "last_error_stage, last_error_message FROM files ORDER BY id"),
        c.query("SELECT id, blake3, group_type, is_partial_hash, member_count, total_size_bytes "
                "FROM duplicate_groups ORDER BY id"),
        c.query("SELECT file_id, stage, error_type, error_message FROM file_errors ORDER BY id")};
  };
  const auto one_by_one = run(true);
  const auto batched = run(false);
  // Guards against a hollow pass, in which both ways agree only because no groups were formed.
  ASSERT_GE(one_by_one[1].size(), 5u);  // groups formed
  ASSERT_EQ(one_by_one[2].size(), 3u);  // the unreadable files recorded
  EXPECT_EQ(one_by_one[0], batched[0]);
  EXPECT_EQ(one_by_one[1], batched[1]);
  EXPECT_EQ(one_by_one[2], batched[2]);
}

// Within one commit window: a new row's move to "hashed" waits for the commit and is made only if
// no later stage has set the file's status meanwhile; a row an earlier scan left with another
// status is "hashed" at once, since a commit holding its new digests beside "extracted" would
// make the next scan take the changed file as unchanged.
TEST_F(HashStageTest, CommittedRowsHoldTheirDigestsWithTheStatusOfTheLastStageThatSetIt) {
  const auto fresh = file("fresh.bin", "new content");
  const auto extracted_soon = file("extracted-soon.bin", "other content");
  const auto path = disk.write("changed.bin", "changed content");
  testing::FileSpec spec;
  spec.path = path.string();
  spec.size_bytes = 15;
  spec.status = FileStatus::kExtracted;
  spec.blake3 = std::string(64, 'a');
  spec.sha256 = std::string(64, 'b');
  const auto changed = classified(spec, cat.add_file(spec));

  StageHarness h(&cat.conn());
  // An hour is far longer than the test takes, so nothing is committed by elapsed time before
  // commit_now() below.
  h.db->group_commits(std::chrono::hours(1));
  RecordQueue<models::ClassifiedRecord> in(0);
  RecordQueue<models::HashedRecord> out(0);
  testing::feed(in, {fresh, extracted_soon, changed});
  HashStage().run(in, out, h.ctx());
  const auto hashed = testing::drain(out).records;
  ASSERT_EQ(hashed.size(), 3u);

  // A second connection sees only committed data, while row() reads through the writing connection
  // and sees pending changes as well. Comparing the two shows what is still uncommitted.
  db::Connection reader = cat.open_second();
  const std::string status_sql = "SELECT status FROM files WHERE id = ?";
  EXPECT_EQ(reader.scalar(status_sql, {changed.file_id}), FileStatus::kExtracted);  // uncommitted
  EXPECT_EQ(row(changed.file_id)["status"], FileStatus::kHashed);
  // The extract stage gets to one of the new files before the commit.
  h.db->with(
      [&](db::Connection& c) { db::update_files_extracted_status(c, {extracted_soon.file_id}); });
  h.db->commit_now();

  // Listed in the order the records were fed, because hashed[i] below is taken to be the same file
  // as expected[i].
  const std::vector<std::pair<std::int64_t, const char*>> expected = {
      {fresh.file_id, FileStatus::kHashed},
      {extracted_soon.file_id, FileStatus::kExtracted},
      {changed.file_id, FileStatus::kHashed}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto r =
        reader.query_one("SELECT status, blake3 FROM files WHERE id = ?", {expected[i].first});
    EXPECT_EQ((*r)["status"], expected[i].second) << "file " << i;
    EXPECT_EQ((*r)["blake3"], hashed[i].blake3) << "file " << i;
  }
}

TEST_F(HashStageTest, CatalogFailureEscapesAfterTheEndMarker) {
  const auto rec = file("a.txt", "abc");
  StageHarness h(&cat.conn());
  RecordQueue<models::ClassifiedRecord> in(0);
  RecordQueue<models::HashedRecord> out(0);
  testing::feed(in, {rec});
  // Closed after the row and the input are in place, so the failure happens inside the stage's run
  // and not in the setup.
  cat.conn().close();
  EXPECT_ANY_THROW(HashStage().run(in, out, h.ctx()));
  // The exception must not keep the output from being closed, or a later stage would wait for
  // records that will not come.
  EXPECT_TRUE(testing::drain(out).ended);
}

}  // namespace
}  // namespace lumatrove::pipeline
