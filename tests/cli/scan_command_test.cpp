// Tests of the `scan` subcommand: usage and path errors, the progress and summary output, failed
// and cut-short scans, pipeline errors and stopping a scan with a signal.
#include "lumatrove/cli/scan_command.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/duplicate_queries.h"
#include "lumatrove/db/scan_history_queries.h"
#include "lumatrove/db/scan_lock.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/pipeline/completion.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/signals.h"
#include "tests/support/cli_run.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::ScopedEnv;
using lumatrove::testing::ScratchMount;
using lumatrove::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using lumatrove::testing::RunOutput;

// The pattern may match anywhere in the text, so the caller adds its own `^` or `$` where the
// place matters and escapes characters such as `|` and `(`.
bool contains_re(const std::string& text, const std::string& pattern) {
  return util::Regex(pattern).contains(text);
}
// The whole text has to match. A test that uses this also fails on any extra line before or after
// the expected block.
bool matches_re(const std::string& text, const std::string& pattern) {
  return util::Regex(pattern).full_match(text);
}
using lumatrove::testing::run_cli;

// Runs the command with the full standard registry unless told otherwise, so the real stages and
// the real checks for optional programs are in play. Tests whose output depends on those checks
// pass a registry from `scan_only` instead. The vector is taken by value because the command name
// is put in front of it.
RunOutput run_scan(std::vector<std::string> args,
                   const CommandRegistry& registry = standard_commands()) {
  args.insert(args.begin(), "scan");
  return run_cli(args, registry);
}

// The real stages, or the given ones, with the gazetteer and OCR reported as the test says
// (available by default, so summaries do not depend on the machine).
// The vision model is never downloaded here unless a test gives its own fetch.
ScanSeams seams_with(pipeline::StageFactory stages = pipeline::make_default_stages,
                     bool geocoder = true, bool ocr = true,
                     FetchVisionModel fetch = [](std::ostream&, bool) {}) {
  // The flags are captured by value and the callables are moved in, because the seams live on
  // inside the registered command after this function has returned.
  ScanSeams seams(std::move(stages));
  seams.geocoder_available = [geocoder] { return geocoder; };
  seams.ocr_available = [ocr] { return ocr; };
  seams.fetch_vision_model = std::move(fetch);
  return seams;
}

// The registry knows `scan` and nothing else. Tests that also run `search` or `duplicates` call
// `run_cli` without a registry for those commands.
CommandRegistry scan_only(ScanSeams seams) {
  CommandRegistry registry;
  registry.add(scan_command(std::move(seams)));
  return registry;
}
// Shortcut for tests that replace only the stages: the gazetteer and OCR count as available and
// the model fetch does nothing.
CommandRegistry scan_only(pipeline::StageFactory stages) {
  return scan_only(seams_with(std::move(stages)));
}

// Occurrences of `needle` in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so overlapping occurrences count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The summary block with the elapsed time left open; counts as given.
std::string summary_pattern(const std::string& status, int discovered, int extracted, int dupes,
                            int new_files, int unchanged, int missing, int catalog_dupes,
                            int scan_dupes) {
  const auto n = [](int v) { return std::to_string(v); };
  // The bar is escaped because a bare one would mean "or" in a regular expression. The number of
  // modified files is fixed at 0, so the pattern suits only scans that find no changed file.
  // `dupes` is used twice, since the headline and the total must agree; in the first scan of the
  // fixture that is 0 from the catalog plus 1 from the scan.
  return "\nScan " + status + "  \\|  discovered: " + n(discovered) +
         "  extracted: " + n(extracted) + "  dupes: " + n(dupes) +
         "  elapsed: [0-9]+s\nNew files: " + n(new_files) +
         "  Modified: 0  Unchanged: " + n(unchanged) + "  Missing: " + n(missing) +
         "\nCatalog duplicates: " + n(catalog_dupes) + "\nScan duplicates: " + n(scan_dupes) +
         "\nTotal duplicates: " + n(dupes) + "\n";
}

// A tree with a duplicate pair, one other file, two junk files and a named pipe.
class ScanCommandTest : public ::testing::Test {
 protected:
  // Builds the tree on disk but no catalog. The folders `catalog/sub` are left missing on purpose,
  // so the first scan has to create them, and tests of refused runs can check that nothing was
  // created.
  ScanCommandTest() {
    tree_ = (dir_ / "tree").string();
    dir_.write("tree/a.txt", "the same words");
    dir_.write("tree/b.txt", "the same words");
    dir_.write("tree/docs/c.md", "# other words");
    dir_.write("tree/.DS_Store", "junk");
    dir_.write("tree/docs/Thumbs.db", "junk");
    // A named pipe with no writer blocks whoever opens it for reading, so a scan that treated it
    // as a regular file would hang here. The check is an EXPECT because a constructor cannot use
    // the ASSERT macros, which return from the function.
    EXPECT_EQ(mkfifo((dir_ / "tree" / "pipe").c_str(), 0600), 0) << std::strerror(errno);
    // `canonical` needs an existing path, so this comes after the files are written. Later tests
    // compare stored paths with `tree_` as strings, which fails if the temporary folder is reached
    // through a symbolic link and the link is not resolved here.
    tree_ = fs::canonical(tree_).string();  // the form the catalog stores
    db_ = (dir_ / "catalog" / "sub" / "lumatrove.db").string();
  }

  // Scans `tree_` into `db_`, both read at the time of the call, so a test can point `db_` at a
  // new file between two scans to get a separate catalog. Calls that keep the same `db_` are
  // rescans of the same catalog.
  RunOutput scan(std::vector<std::string> extra = {},
                 const CommandRegistry& registry = scan_only(seams_with())) {
    std::vector<std::string> args{tree_, "--db", db_};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_scan(args, registry);
  }

  // Opens a new read-only connection on each call, so a check reads what the last scan left on
  // disk. The catalog must exist already, which means a scan has to come first.
  db::Connection catalog() const { return db::open_db_readonly(db_); }

  TempDir dir_;
  std::string tree_;
  std::string db_;
};

TEST_F(ScanCommandTest, UsageErrorsExitTwoWithTheUsageOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {},                           // no PATH
      {tree_, "--no-such-option"},  // unknown option
      {tree_, "--db"},              // option without its value
      {tree_, "--quiet=yes"},       // a flag given a value
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunOutput r = run_scan(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, StartsWith("usage: lumatrove scan"));
    EXPECT_THAT(r.err, HasSubstr("\nlumatrove scan: error: "));
    EXPECT_EQ(r.out, "");
  }
  // Arguments are rejected before the catalog's folder is made, even in the cases where the path
  // itself is good.
  EXPECT_FALSE(fs::exists(dir_ / "catalog"));
}

TEST_F(ScanCommandTest, BadPathExitsOneAndCreatesNoCatalog) {
  TempDir home;
  // With HOME in an empty temporary folder, a default catalog created by mistake would appear
  // there, where the check at the end looks for it, and not in the home of whoever runs the tests.
  ScopedEnv home_env("HOME", home.path().c_str());
  const std::string missing = (dir_ / "nope").string();
  const std::string file = (dir_ / "tree" / "a.txt").string();
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : {Case{missing, "lumatrove scan: path does not exist: " + missing + "\n"},
                        Case{file, "lumatrove scan: path is not a directory: " + file + "\n"}}) {
    SCOPED_TRACE(c.path);
    // Once with the default catalog and once with one in a folder that does not exist yet.
    for (const bool with_db : {false, true}) {
      std::vector<std::string> args{c.path};
      if (with_db) args.insert(args.end(), {"--db", db_});
      const RunOutput r = run_scan(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, c.message);
      EXPECT_EQ(r.out, "");
    }
  }
  // Covers the runs without `--db`; the next check covers the runs with it. Together they show
  // that the path is checked before either catalog is created.
  EXPECT_FALSE(fs::exists(home.path() / ".lumatrove"));
  EXPECT_FALSE(fs::exists(dir_ / "catalog"));
}

TEST_F(ScanCommandTest, ScanOfATreePrintsDuplicatesAndOneSummary) {
  const RunOutput r = scan();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The catalog's folder was made with its parents.
  ASSERT_TRUE(fs::exists(db_));

  const std::string a = tree_ + "/a.txt", b = tree_ + "/b.txt";
  // Either file of the pair may be handled first, and the later one is reported as the duplicate
  // of the earlier. The test accepts both orders: if b is reported against a, then a came first.
  // If neither line is there, the check below looks for the other order and fails with the output
  // shown.
  const bool a_first = r.out.find("file: " + b + " matches: " + a) != std::string::npos;
  EXPECT_THAT(r.out, HasSubstr("duplicate: file: " + (a_first ? b : a) +
                               " matches: " + (a_first ? a : b) + " type: SCAN_DUPLICATE\n"));
  // The output is no terminal: plain progress lines, never a carriage return.
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  // The output opens with a progress line, which is indented by two blanks, and not with the
  // duplicate report or the summary.
  EXPECT_THAT(r.out, StartsWith("  "));
  EXPECT_TRUE(contains_re(r.out, ("  [0-9]+ found  [0-9]+ extracted  [0-9]+ "
                                  "dupes  elapsed: [0-9]+s\n")));
  EXPECT_EQ(count_of(r.out, "Total duplicates:"), 1u) << r.out;
  // Three files are discovered and extracted, a.txt and b.txt make one duplicate, and all three
  // are new. The two junk files and the pipe are in none of the counts. The closing `$` makes sure
  // that nothing follows the summary.
  EXPECT_TRUE(contains_re(r.out, (summary_pattern("complete", 3, 3, 1, 3, 0, 0, 0, 1) + "$")))
      << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Vision")));

  db::Connection conn = catalog();
  // Junk names and the pipe are never recorded.
  std::vector<std::string> paths;
  for (const Row& row : conn.query("SELECT path FROM files ORDER BY path")) {
    paths.push_back(row["path"].get<std::string>());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{a, b, tree_ + "/docs/c.md"}));
  // One duplicate found means one group with two member rows: the group takes in the file that was
  // seen first as well as the one reported.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM duplicate_groups"), 1);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE duplicate_group_id IS NOT NULL"), 2);
  EXPECT_EQ(conn.scalar("SELECT status FROM scans"), "complete");
  EXPECT_EQ(conn.scalar("SELECT mount_path FROM drives"), tree_);
}

TEST_F(ScanCommandTest, QuietPrintsOnlyTheSummaryBlock) {
  const RunOutput r = scan({"--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A full match, so a single progress line or duplicate report would fail it. The block keeps its
  // leading empty line even when quiet.
  EXPECT_TRUE(matches_re(r.out, (summary_pattern("complete", 3, 3, 1, 3, 0, 0, 0, 1)))) << r.out;
}

TEST_F(ScanCommandTest, RescanReusesTheDriveRowAndCountsUnchangedAndMissingFiles) {
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  // Leaves a.txt and b.txt, so the second scan discovers 2 files, both unchanged, extracts none
  // and counts c.md as the 1 missing.
  fs::remove(dir_ / "tree" / "docs" / "c.md");
  const RunOutput again = scan({"--quiet"});
  ASSERT_EQ(again.code, 0) << again.err;
  // Unchanged files are neither fingerprinted nor extracted again, so they raise no duplicate.
  EXPECT_TRUE(matches_re(again.out, (summary_pattern("complete", 2, 0, 0, 0, 2, 1, 0, 0))))
      << again.out;
  EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM drives"), 1);
}

// Runs with the working directory at `dir`, restoring the previous one on leaving.
class ScopedCwd {
 public:
  // The working directory belongs to the whole process, so it must be put back before another test
  // uses a relative path and before the temporary folder is deleted.
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(ScanCommandTest, EverySpellingOfTheRootIsOneDrive) {
  fs::create_directory_symlink(tree_, dir_ / "link");
  {
    // The inner block ends the change of directory before the last scan, which gives the root as
    // an absolute path and must land on the same drive as the five relative spellings.
    ScopedCwd cwd(dir_.path());
    for (const std::string spelling : {"tree", "tree/", "./tree", "link", "tree/docs/.."}) {
      SCOPED_TRACE(spelling);
      const RunOutput r = run_scan({spelling, "--db", db_, "--quiet"});
      ASSERT_EQ(r.code, 0) << r.err << r.out;
      // Had a spelling been stored as typed, the files recorded by the previous scan would not be
      // found under their old paths and would count as missing.
      EXPECT_THAT(r.out, HasSubstr("Missing: 0\n")) << r.out;
    }
  }
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  db::Connection conn = catalog();
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM drives"), 1);
  EXPECT_EQ(conn.scalar("SELECT mount_path FROM drives"), tree_);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files"), 3);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE status = 'removed'"), 0);
  // All six scans, five relative and one absolute, store the canonical root, including the one
  // that went through the symbolic link.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM scans WHERE root_path != ?", {tree_}), 0);
}

TEST_F(ScanCommandTest, SameRelativeNameInTwoFoldersIsTwoDrives) {
  dir_.write("one/data/x.txt", "first folder");
  dir_.write("two/data/y.txt", "second folder");
  for (const char* parent : {"one", "two"}) {
    // Both scans are given the same text, `data`, and only the working directory tells them apart.
    // A drive looked up by that text would treat the second folder as the first one with x.txt
    // gone, and would mark that file removed.
    ScopedCwd cwd(dir_ / parent);
    ASSERT_EQ(run_scan({"data", "--db", db_, "--quiet"}).code, 0);
  }
  db::Connection conn = catalog();
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM drives"), 2);
  EXPECT_EQ(conn.scalar("SELECT status FROM files WHERE filename = 'x.txt'"), "extracted");
  EXPECT_EQ(conn.scalar("SELECT status FROM files WHERE filename = 'y.txt'"), "extracted");
}

TEST_F(ScanCommandTest, EmptyMountPointMarksNothingRemovedAndSaysWhy) {
  // The mount hides the files the fixture wrote, so the first scan sees only what is written to
  // the mounted disk after this line.
  ScratchMount disk = ScratchMount::tmpfs(tree_);
  // Mounting may need rights that the test run does not have; then the test is skipped with the
  // reason and does not fail.
  if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
  dir_.write("tree/a.txt", "on the disk");
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  // What an unmounted disk leaves behind: its mount point, empty.
  disk.unmount();
  // Unmounting brings the fixture's hidden files back into view. They are deleted so that the
  // mount point is really empty.
  for (const auto& entry : fs::directory_iterator(tree_)) fs::remove_all(entry.path());
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet);
    const RunOutput r =
        scan(quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{});
    // A partial scan counts as a failure for the exit code, yet standard error stays empty: the
    // reason is part of the normal output, with or without `--quiet`.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    const std::string message = "The drive at " + tree_ +
                                " looks empty or not mounted, so no files were marked removed. "
                                "Connect the drive and scan again.";
    EXPECT_THAT(r.out, ::testing::EndsWith("\nOutcome: partial \u2014 " + message + "\n"));
    db::Connection conn = catalog();
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE status = 'removed'"), 0);
    // Each pass adds a scan row, so the newest one is picked by its id.
    EXPECT_EQ(conn.scalar("SELECT error_summary FROM scans ORDER BY id DESC LIMIT 1"), message);
  }
}

TEST_F(ScanCommandTest, EmptiedPlainFolderMarksItsFilesRemoved) {
  // The counterpart of the empty mount point: no disk was mounted here, so an empty root is taken
  // at its word and the scan is complete.
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  // The user emptied the folder: it is still the folder that was catalogued.
  for (const auto& entry : fs::directory_iterator(tree_)) fs::remove_all(entry.path());
  const RunOutput r = scan({"--quiet"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nScan complete  |  "));
  EXPECT_THAT(r.out, HasSubstr("  Missing: 3\n"));
  db::Connection conn = catalog();
  // The rows stay in the catalog with a changed status; a removed file is not deleted from the
  // table.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE status != 'removed'"), 0);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE status = 'removed'"), 3);
}

TEST_F(ScanCommandTest, RenamingEveryFileOfAFolderIsACompleteRescan) {
  const std::string folder = (dir_ / "renamed").string();
  for (const char* name : {"one", "two", "three"}) {
    // Each file has its own words, so a duplicate group found later could only come from pairing
    // an old row with its renamed copy.
    dir_.write(std::string("renamed/") + name + ".txt", std::string("the words of ") + name);
  }
  const auto scan_folder = [&] {
    return run_scan({fs::canonical(folder).string(), "--db", db_, "--quiet"});
  };
  ASSERT_EQ(scan_folder().code, 0);
  for (const char* name : {"one", "two", "three"}) {
    fs::rename(fs::path(folder) / (std::string(name) + ".txt"),
               fs::path(folder) / (std::string("renamed-") + name + ".txt"));
  }
  const RunOutput r = scan_folder();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nScan complete  |  "));
  // A rename is not followed: the three old paths are missing and the three new ones are new
  // files, although the contents are the same.
  EXPECT_THAT(r.out, HasSubstr("New files: 3  Modified: 0  Unchanged: 0  Missing: 3\n"));
  db::Connection conn = catalog();
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE status != 'removed'"), 3);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE status != 'removed'"
                        " AND filename NOT LIKE 'renamed-%'"),
            0);
  // The catalog now holds six rows, and each removed row describes the same content as one of the
  // new rows. Such pairs must not count as duplicates, because only one file of each is still on
  // disk.
  EXPECT_EQ(db::count_duplicate_groups(conn), 0);
  EXPECT_EQ(run_cli({"duplicates", "--db", db_}).out, "No duplicate groups found.\n");
}

TEST_F(ScanCommandTest, RootHoldingNoneOfItsCataloguedFilesRecordsNothing) {
  ScratchMount disk = ScratchMount::tmpfs(tree_);
  if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
  dir_.write("tree/a.txt", "the same words");
  dir_.write("tree/docs/c.md", "# other words");
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  // Takes every column of every file row, so comparing two snapshots shows an added or deleted row
  // as well as a changed status or time.
  const auto catalogued = [this] { return catalog().query("SELECT * FROM files ORDER BY id"); };
  const std::vector<Row> before = catalogued();
  const std::string message = "The folder " + tree_ +
                              " holds none of the files catalogued there, so it looks like a "
                              "different drive and no files were marked removed. Connect the "
                              "catalogued drive and scan again.";
  // A stray file at the empty mount point of the unmounted disk, then another disk (unknown by
  // identity) mounted there with files of its own: neither is the drive, and nothing of either
  // is recorded under it.
  disk.unmount();
  for (const auto& entry : fs::directory_iterator(tree_)) fs::remove_all(entry.path());
  // One stray file is enough to make the root not empty, so this is a different case from the
  // empty mount point and has a message of its own.
  dir_.write("tree/.stray", "stray");
  // Declared outside the loop because the second disk has to stay mounted for the last scan, which
  // runs after the loop.
  std::optional<ScratchMount> other;
  for (const bool other_disk : {false, true}) {
    SCOPED_TRACE(other_disk);
    if (other_disk) {
      other.emplace(ScratchMount::tmpfs(tree_));
      // The first mount worked, so a refusal here is a failure and no longer a reason to skip.
      ASSERT_EQ(other->refused(), "");
      dir_.write("tree/.stray", "stray");
      dir_.write("tree/other/y.txt", "another disk's file");
    }
    const RunOutput r = scan();
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, HasSubstr("\nScan partial  |  "));
    EXPECT_THAT(r.out, ::testing::EndsWith("\nOutcome: partial \u2014 " + message + "\n"));
    EXPECT_EQ(catalogued(), before);
    EXPECT_EQ(catalog().scalar("SELECT status FROM scans ORDER BY id DESC LIMIT 1"), "partial");
  }
  // One catalogued file back among them: the walk is trusted again and the other one is removed.
  dir_.write("tree/a.txt", "the same words");
  const RunOutput r = scan({"--quiet"});
  EXPECT_EQ(r.code, 0) << r.out;
  // a.txt is found again and docs/c.md is not, so exactly one row is marked removed.
  EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM files WHERE status = 'removed'"), 1);
}

TEST_F(ScanCommandTest, NewFilesAreTheRowsTheScanAdded) {
  // Brings the tree to 23 files: the three of the fixture and these twenty.
  for (int i = 0; i < 20; ++i) dir_.write("tree/many/f" + std::to_string(i) + ".txt", "f");
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  dir_.write("tree/added.txt", "one more");
  const fs::path modified = dir_.write("tree/docs/c.md", "# changed words");
  // The time is moved by a full hour because the file is rewritten shortly after the first scan,
  // and a file system with coarse times could give it the same time as before.
  fs::last_write_time(modified, fs::last_write_time(modified) + std::chrono::hours(1));
  fs::remove(dir_ / "tree" / "b.txt");
  // The order of the two passes matters. The quiet one runs first and sees the changes: 1 added, 1
  // modified, 1 missing, and a.txt with the twenty others as 21 unchanged. The second finds all 23
  // files as it left them, and b.txt, already marked removed, is not missing again.
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet);
    const RunOutput r = scan(quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{});
    ASSERT_EQ(r.code, 0) << r.err;
    // The second pass finds the added file again: it is new only to the scan that added it.
    EXPECT_THAT(r.out, HasSubstr(quiet ? "\nNew files: 1  Modified: 1  Unchanged: 21  Missing: 1\n"
                                       : "\nNew files: 0  Modified: 0  Unchanged: 23  Missing: 0\n"))
        << r.out;
  }
}

TEST_F(ScanCommandTest, RescanOfTouchedDuplicatesLeavesTheirGroupAsItWas) {
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  const auto group = [this] {
    // The id is part of the comparison, so a group that was dropped and built again with the same
    // members would be noticed. The member count would also show a file that was added to its own
    // group twice.
    return *catalog().query_one("SELECT id, member_count, total_size_bytes FROM duplicate_groups");
  };
  const Row before = group();
  EXPECT_EQ(before["member_count"], 2);
  // Same content, new times: neither member is recognised as unchanged, so both are hashed again.
  for (const char* name : {"a.txt", "b.txt"}) {
    const fs::path file = dir_ / "tree" / name;
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
  }
  const RunOutput r = scan({"--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Modified: 2"));
  EXPECT_EQ(group(), before);
  EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM duplicate_groups"), 1);
}

TEST_F(ScanCommandTest, CatalogInsideTheScannedTreeIsNeverRecorded) {
  // Moves the catalog into the tree before the first scan, so each walk passes through the folder
  // that holds the database the scan is writing to.
  db_ = tree_ + "/catalog/lumatrove.db";
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  ASSERT_TRUE(fs::exists(db_ + "-wal") || fs::exists(db_));
  ASSERT_EQ(scan({"--quiet"}).code, 0);  // the -wal and -shm files exist during this walk
  EXPECT_EQ(
      catalog().scalar("SELECT COUNT(*) FROM files WHERE path LIKE ?", {tree_ + "/catalog/%"}), 0);
}

// A walk whose every status read is refused, or whose root cannot be listed.
pipeline::DiscoverSeams refuse_all_reads() {
  pipeline::DiscoverSeams seams;
  // The returned number is the error code of the read, so each entry is listed but none can be
  // examined. The scan ends as failed.
  seams.stat_entry = [](const std::string&, pipeline::EntryStatus&) { return EACCES; };
  return seams;
}
pipeline::DiscoverSeams refuse_listing_of(const std::string& root) {
  pipeline::DiscoverSeams seams;
  // Only the root fails; other folders would be listed as usual. The comparison is between
  // strings, so `root` must be spelled the way the walk spells it, which holds for the canonical
  // `tree_`. The root is captured by value because the seams outlive the call.
  seams.list_dir = [root](const std::string& dir, std::vector<pipeline::DirEntry>& entries) {
    return dir == root ? EIO : pipeline::default_list_dir(dir, entries);
  };
  return seams;
}

TEST_F(ScanCommandTest, FailedOrCutShortScanPrintsOneSummaryOfItsOutcomeAndExitsOne) {
  struct Case {
    const char* name;
    pipeline::DiscoverSeams seams;
    const char* status;
  };
  const std::vector<Case> cases = {{"every file unreadable", refuse_all_reads(), "failed"},
                                   {"walk cut short", refuse_listing_of(tree_), "partial"}};
  const auto stored_summary = [this] {
    return catalog().scalar("SELECT error_summary FROM scans").get<std::string>();
  };
  int run = 0;
  for (const Case& c : cases) {
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (quiet ? ", quiet" : ""));
      // Each run gets a new catalog, so the queries on `scans` below find one row without having
      // to choose, and no files of an earlier run can change the outcome.
      db_ = (dir_ / ("catalog-" + std::to_string(run++)) / "lumatrove.db").string();
      const RunOutput r =
          scan(quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{},
               scan_only(pipeline::default_stages_with(c.seams)));
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "");
      // A partial scan says so; FAILED is for a scan that failed.
      const std::string headline = c.status == std::string("partial") ? "partial" : "FAILED";
      // Both cases discover 0 files: in one no file can be read, in the other the walk never gets
      // past the root. The count of 1 also makes sure that the summary is not printed a second
      // time when the error is reported.
      EXPECT_EQ(count_of(r.out, "\nScan " + headline + "  |  discovered: 0"), 1u) << r.out;
      EXPECT_THAT(r.out, Not(HasSubstr("Scan complete")));
      EXPECT_EQ(catalog().scalar("SELECT status FROM scans"), c.status);
      // The stored outcome and its reason close the output.
      EXPECT_THAT(r.out, ::testing::EndsWith("\nOutcome: " + std::string(c.status) + " \u2014 " +
                                             stored_summary() + "\n"));
    }
  }
}

TEST_F(ScanCommandTest, StageFailureIsReportedAsAPipelineError) {
  pipeline::DiscoverSeams seams;
  // The return type is written out because the body only throws; without it the lambda would
  // return void and would not fit the seam, which expects an error number.
  seams.list_dir = [](const std::string&, std::vector<pipeline::DirEntry>&) -> int {
    throw RuntimeError("disk on fire");
  };
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    // Starts the second pass without a catalog, so the one row read at the end belongs to this
    // pass.
    fs::remove_all(dir_ / "catalog");
    const RunOutput r =
        scan(quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{},
             scan_only(pipeline::default_stages_with(seams)));
    EXPECT_EQ(r.code, 1);
    // An exception thrown inside a stage arrives here with its text unchanged, on standard error.
    // This differs from an unreadable folder, which is an outcome of the scan and leaves standard
    // error empty.
    EXPECT_EQ(r.err, "lumatrove scan: pipeline error: disk on fire\n");
    // Without --quiet the failed summary came with the terminal event; quiet prints none.
    EXPECT_EQ(count_of(r.out, "\nScan FAILED"), quiet ? 0u : 1u) << r.out;
    EXPECT_EQ(catalog().scalar("SELECT status FROM scans"), "failed");
  }
}

// Installs a handler that ignores the signals while alive, so a signal that lands on a thread
// the scan did not start cannot end the test process.
class IgnoreSignals {
 public:
  // Installs an empty function for both signals and keeps the previous handlers. Without it, the
  // default action of SIGINT and SIGTERM would end the process and all remaining tests with it.
  IgnoreSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = [](int) {};
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int_);
    sigaction(SIGTERM, &ignore, &old_term_);
  }
  ~IgnoreSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

TEST_F(ScanCommandTest, SignalDuringTheScanStopsItWithItsCountsSaved) {
  // Makes 20000 files in 50 folders of 400 each. The number is large so that the scan is still at
  // work when the signal arrives; with the three files of the fixture the tree holds 20003.
  for (int i = 0; i < 20000; ++i) {
    dir_.write("tree/bulk/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt",
               "file number " + std::to_string(i));
  }
  struct Case {
    int sig;
    const char* status;
    const char* summary;
  };
  IgnoreSignals guard;
  int run = 0;
  for (const Case& c : {Case{SIGINT, "stopped", pipeline::kStoppedByUserSummary},
                        Case{SIGTERM, "interrupted", pipeline::kInterruptedSummary}}) {
    SCOPED_TRACE(c.status);
    db_ = (dir_ / ("catalog-" + std::to_string(run++)) / "lumatrove.db").string();
    // Shared by both threads: it tells the sender that the scan has returned, so the sender
    // neither waits on nor signals a scan that is over.
    std::atomic<bool> finished{false};
    std::jthread sender([&] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      // `kill` addresses the whole process and the system picks a thread that does not block the
      // signal. Blocking both signals here keeps the sender itself from being picked.
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      // Signal once, when the command watches for stop signals and the first files are in the
      // catalog.
      const std::size_t others = util::stop_signal_subscriptions();
      const bool scanning = testing::wait_until(
          [&] {
            if (finished) return true;
            // Compares with the number of subscriptions counted at the start, since other parts of
            // the process may hold some already. Until the scan has subscribed, a signal would
            // reach only the empty handler and be lost.
            if (util::stop_signal_subscriptions() <= others || !fs::exists(db_)) return false;
            // The file can exist before its tables do, and the query then throws. That counts as
            // "not yet" and the wait goes on.
            try {
              return catalog().scalar("SELECT COUNT(*) FROM files").get<std::int64_t>() > 0;
            } catch (const std::exception&) {
              return false;
            }
          },
          std::chrono::seconds(120));
      // The wait also ends with true when the scan has finished, so the flag is checked again
      // before the signal is sent.
      if (scanning && !finished) kill(getpid(), c.sig);
    });
    const RunOutput r = scan({"--quiet"});
    // Set before the join, so a sender that is still waiting gives up at its next look and does
    // not hold the test until its time limit.
    finished = true;
    sender.join();

    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(count_of(r.out, "Total duplicates:"), 1u) << r.out;
    EXPECT_THAT(r.out,
                HasSubstr("\nOutcome: " + std::string(c.status) + " \u2014 " + c.summary + "\n"));
    const Row row =
        *catalog().query_one("SELECT status, error_summary, files_discovered FROM scans");
    EXPECT_EQ(row["status"], c.status);
    EXPECT_EQ(row["error_summary"], c.summary);
    EXPECT_GT(row["files_discovered"].get<std::int64_t>(), 0);
    // Fewer than all 20003 files shows that the walk was really cut short, and the check above
    // shows that the count reached by then was saved.
    EXPECT_LT(row["files_discovered"].get<std::int64_t>(), 20003);
    EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM files WHERE status = 'removed'"), 0);
  }
}

TEST_F(ScanCommandTest, ModifiedFilesAreNotCountedAsNew) {
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  for (const char* name : {"a.txt", "b.txt", "docs/c.md"}) {
    const fs::path file = dir_.write(std::string("tree/") + name, std::string("changed ") + name);
    // Both the content and the time change, so all three files are seen as modified. They keep
    // their paths and so their rows, which is why none of them is new.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
  }
  const RunOutput r = scan({"--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nNew files: 0  Modified: 3  Unchanged: 0  Missing: 0\n"));
}

TEST_F(ScanCommandTest, SecondScanOfTheCatalogIsRefusedWhileSearchStillWorks) {
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  {
    // Another scan holds the catalog.
    const db::ScanLock running = db::ScanLock::acquire(db_);
    const RunOutput r = scan({"--quiet"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        contains_re(r.err, "^lumatrove scan: another scan of this catalog is running \\(pid " +
                               std::to_string(getpid()) +
                               ", started [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{5} UTC\\)"))
        << r.err;
    // The refused scan leaves no row behind; the only one is from the scan before the lock was
    // taken.
    EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM scans"), 1);

    // Runs while the lock is still held: the lock keeps out a second scan but not a reader.
    const RunOutput found = run_cli({"search", "words", "--db", db_});
    EXPECT_EQ(found.code, 0) << found.err;
    EXPECT_THAT(found.out, HasSubstr("result(s) for 'words'"));
  }
  // Once the other scan has ended, scanning works again and the lock file is never recorded.
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  // Counts the first and the last scan; the refused one in between added nothing.
  EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM scans"), 2);
  EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM files WHERE path LIKE '%scan-lock'"), 0);
}

TEST_F(ScanCommandTest, ScansLeftRunningByADeadProcessAreClosedAsInterrupted) {
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  {
    db::Connection conn = db::open_db(db_);
    // Imitates a process that died in the middle of a scan: the row says running and has no end
    // time. The insert that follows copies it as a paused scan, so both unfinished states are
    // covered.
    conn.execute("UPDATE scans SET status = 'running', completed_at = NULL");
    conn.execute(
        "INSERT INTO scans (drive_id, root_path, status, started_at) "
        "SELECT drive_id, root_path, 'paused', started_at FROM scans");
    // Has to be committed before the connection closes, or the next scan would see the old,
    // completed row.
    conn.commit();
  }
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  const auto rows = catalog().query(
      "SELECT status, error_summary, completed_at, files_discovered FROM scans "
      "ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["status"], "interrupted");
    EXPECT_EQ(rows[i]["error_summary"], db::kInterruptedScanSummary);
    // Closing an abandoned scan changes its status and gives a reason but leaves the end time
    // empty, because nobody knows when it stopped.
    EXPECT_TRUE(rows[i]["completed_at"].is_null());
  }
  EXPECT_EQ(rows[2]["status"], "complete");
}

TEST_F(ScanCommandTest, CatalogOfANewerVersionIsRefusedUntouched) {
  ASSERT_EQ(scan({"--quiet"}).code, 0);
  {
    db::Connection conn = db::open_db(db_);
    // Adds a schema version above the newest one this build knows and changes no table, so the
    // version number alone must be enough for the refusal.
    conn.execute("INSERT INTO schema_version (version, applied_at) VALUES (99, 0)");
    conn.commit();
  }
  const std::string expected = db_ +
                               " was written by a newer version of Lumatrove (schema 99; this "
                               "build knows up to " +
                               std::to_string(db::newest_schema_version()) + ")";
  const RunOutput r = scan({"--quiet"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("lumatrove scan: " + expected));
  // Still the one row of the first scan: the version is checked before a scan is recorded.
  EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM scans"), 1);

  // Plain and unified search must both refuse the catalog with the same words, after the name of
  // their own command.
  for (const char* mode : {"--limit=50", "--unified"}) {
    SCOPED_TRACE(mode);
    const RunOutput s = run_cli({"search", "words", "--db", db_, mode});
    EXPECT_EQ(s.code, 1);
    EXPECT_THAT(s.err, StartsWith("lumatrove search: " + expected));
  }
}

TEST_F(ScanCommandTest, SummaryNamesWhatTheScanCouldNotDoOnce) {
  struct Case {
    const char* name;
    bool geocoder;
    bool ocr;
    std::vector<std::string> flags;
    std::vector<std::string> lines;  // starts of the expected note lines
    // Most cases leave this out and get a fetch that succeeds without placing a model; only the
    // failed download supplies its own.
    FetchVisionModel fetch = [](std::ostream&, bool) {};
  };
  const std::vector<Case> cases = {
      {"everything available", true, true, {"--enable-ocr"}, {}},
      {"no gazetteer", false, true, {}, {"Places: no place-name data at "}},
      {"OCR unused", true, false, {}, {}},
      {"no OCR program", true, false, {"--enable-ocr"}, {"OCR: the tesseract program"}},
      {"no vision model", true, true, {"--enable-vision"}, {"Vision: no vision model"}},
      {"a failed model download",
       true,
       true,
       {"--enable-vision"},
       {"Vision: the vision model could not be downloaded: no connection. To place the files by "
        "hand, download X. No image embeddings were made; scan again with --enable-vision to "
        "retry."},
       [](std::ostream&, bool) {
         // The text of the exception becomes the start of the expected note, and the command adds
         // what was left undone and how to retry. The scan still runs to its end.
         throw vision::VisionDownloadError(
             "the vision model could not be downloaded: no connection. To place the files by "
             "hand, download X.");
       }},
  };
  int run = 0;
  for (const Case& c : cases) {
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (quiet ? ", quiet" : ""));
      db_ = (dir_ / ("catalog-" + std::to_string(run++)) / "lumatrove.db").string();
      std::vector<std::string> flags = c.flags;
      if (quiet) flags.push_back("--quiet");
      const RunOutput r =
          scan(flags, scan_only(seams_with(pipeline::make_default_stages, c.geocoder, c.ocr,
                                           c.fetch)));
      // A missing optional part does not fail the scan: every case ends with exit code 0, even the
      // failed download.
      ASSERT_EQ(r.code, 0) << r.err;
      // Cuts the output down to what follows the line with the total, which is where the notes
      // belong.
      std::string tail = r.out.substr(r.out.find("Total duplicates: "));
      tail = tail.substr(tail.find('\n') + 1);
      // Counts in the whole output and not only in the tail, so a note that was also printed
      // during the scan would be caught.
      for (const auto& line : c.lines) EXPECT_EQ(count_of(r.out, line), 1u) << r.out;
      // Nothing else follows the counts, and each note is one line.
      EXPECT_EQ(count_of(tail, "\n"), c.lines.size()) << tail;
      for (const auto& line : c.lines) EXPECT_THAT(tail, HasSubstr(line));
    }
  }
}

// Only --enable-vision fetches the model, once and before the scan's first row.
TEST_F(ScanCommandTest, OnlyEnableVisionFetchesTheModelBeforeTheScanBegins) {
  int fetches = 0;
  // Captures by reference, so it adds to the counter of the test and looks at the value `db_` has
  // when the fetch runs, not when the lambda was made.
  const auto fetch = [&](std::ostream& out, bool quiet) {
    ++fetches;
    EXPECT_FALSE(quiet);
    EXPECT_FALSE(fs::exists(db_));  // no catalog, so no scan row, yet
    out << "[fetch]\n";
  };
  const RunOutput plain = scan({}, scan_only(seams_with(pipeline::make_default_stages, true, true, fetch)));
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(fetches, 0);
  // The first scan has created its catalog, so a new path is needed for the check inside the fetch
  // that no catalog exists yet.
  db_ = (dir_ / "vision" / "lumatrove.db").string();
  const RunOutput with_vision = scan(
      {"--enable-vision"}, scan_only(seams_with(pipeline::make_default_stages, true, true, fetch)));
  EXPECT_EQ(with_vision.code, 0) << with_vision.err;
  EXPECT_EQ(fetches, 1);
  // The fetch writes to the same stream as the scan, and its text comes before the first progress
  // line.
  EXPECT_THAT(with_vision.out, StartsWith("[fetch]\n"));
}

}  // namespace

namespace {
// The progress line's clock, moved on by the tests alone.
double progress_now = 1000.0;
// The time is shared by the tests below and never set back, so they only add to it and check the
// time passed since their own tracker was made.
double progress_clock() { return progress_now; }
}  // namespace

// On a terminal the progress line is drawn over itself; in a file or a pipe each redraw is a line
// of its own, and far fewer of them.
TEST(ScanProgressLine, KeepsMovingWhileNoEventComesAndSaysWhatTheScanWaitsFor) {
  std::ostringstream out;
  ProgressTracker tracker(false, out, true, progress_clock);
  models::ScanEvent found;
  found.event_type = models::EventType::FILE_FOUND;
  tracker.on_event(found);
  // Long enough for a terminal line to be drawn again, but short of the time after which the scan
  // counts as stalled.
  progress_now += 0.15;
  tracker.tick("waiting for 3 photo readers");  // counts moved just now: not said yet
  EXPECT_EQ(out.str().find("waiting"), std::string::npos);
  // Goes past the stall limit with no event in between, so the same tick text that was held back
  // before is now shown.
  progress_now += kProgressStallSecs + 0.1;
  tracker.tick("waiting for 3 photo readers");
  const std::string drawn = out.str();
  // The stream holds every drawing one after another; the text after the last carriage return is
  // what the terminal shows now.
  const std::string stalled = drawn.substr(drawn.rfind('\r'));
  EXPECT_TRUE(stalled.starts_with("\r  1 found  0 extracted  0 dupes  elapsed: ")) << stalled;
  EXPECT_TRUE(stalled.ends_with("s  (waiting for 3 photo readers)")) << stalled;
  progress_now += 0.15;
  tracker.on_event(found);
  // The shorter line blanks what the longer one left on the terminal.
  const std::string moved = out.str().substr(drawn.size());
  EXPECT_TRUE(moved.starts_with("\r  2 found  0 extracted  0 dupes  elapsed: ")) << moved;
  EXPECT_EQ(moved.find("waiting"), std::string::npos) << moved;
  // The note with its two leading blanks and its brackets takes 31 characters. The new line is
  // padded to the old width, so it ends in that many blanks as long as the elapsed time has the
  // same number of digits. Without the padding, the end of the note would stay on the screen.
  EXPECT_EQ(moved.size(), stalled.size());
  EXPECT_TRUE(moved.ends_with("   ")) << moved;
}

TEST(ScanProgressLine, RedrawsInPlaceOnlyOnATerminal) {
  for (const bool terminal : {true, false}) {
    std::ostringstream out;
    ProgressTracker tracker(false, out, terminal, progress_clock);
    models::ScanEvent found;
    found.event_type = models::EventType::FILE_FOUND;
    tracker.on_event(found);
    progress_now += 0.15;
    // Comes 0.15 seconds after the first event. That is enough for a second drawing on a terminal,
    // but too soon for another line in a file, where the second event leaves no trace yet.
    tracker.on_event(found);
    const std::string once = "  1 found  0 extracted  0 dupes  elapsed: 0s";
    if (terminal) {
      // Both lines have the same length, so no padding follows, and the 0.15 seconds passed still
      // show as 0s.
      EXPECT_EQ(out.str(), "\r" + once + "\r  2 found  0 extracted  0 dupes  elapsed: 0s");
    } else {
      EXPECT_EQ(out.str(), once + "\n");
    }
  }
}

}  // namespace lumatrove::cli
