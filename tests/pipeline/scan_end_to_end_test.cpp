// Whole scans of generated trees through the real stages, threaded and
// sequential.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/pipeline/orchestrator.h"
#include "lumatrove/pipeline/sequential_runner.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::pipeline {
namespace {

using models::EventType;
using models::ScanEvent;
using testing::CatalogFixture;
using testing::TempDir;

// A small archive: nested folders, two identical files, junk that is never
// recorded.
void write_tree(const TempDir& tree) {
  // Same bytes as copy-of-notes.txt, so a scan of this tree finds one duplicate group, holding
  // these two files.
  tree.write("notes.txt", "first notes");
  tree.write("copy-of-notes.txt", "first notes");
  tree.write("docs/readme.md", "# readme\nsome words");
  tree.write("docs/deep/data.csv", "a,b\n1,2\n");
  tree.write("photos/raw.bin", std::string(4096, 'x'));
  // Left out of the totals: six files are written here, and the tests expect five to be
  // discovered.
  tree.write("Thumbs.db", "junk");
}

// Collects what a scan reports. The callback keeps a pointer to this object, so an Events must
// outlive the orchestrator it is given to. The mutex covers the vector because events can arrive
// on a pipeline thread while the test thread reads.
struct Events {
  std::mutex mu;
  std::vector<ScanEvent> all;
  EventCallback callback() {
    return [this](const ScanEvent& e) {
      std::lock_guard lock(mu);
      all.push_back(e);
    };
  }
  std::int64_t count(EventType t) {
    std::lock_guard lock(mu);
    std::int64_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& e : all) n += e.event_type == t;
    return n;
  }
  // Returns a copy, so the caller can go on using it without the lock. At least one event must
  // have arrived, since back() on an empty vector is undefined.
  ScanEvent last() {
    std::lock_guard lock(mu);
    return all.back();
  }
};

// Refuses the status read of every file whose name is in `names`, as a
// permission refusal.
DiscoverSeams refusing(std::vector<std::string> names) {
  DiscoverSeams seams;
  // The names are captured by value because the seam outlives this call. The match is on the end
  // of the path: "notes.txt" also refuses copy-of-notes.txt, while "/notes.txt" refuses notes.txt
  // alone.
  seams.stat_entry = [names](const std::string& path, EntryStatus& status) {
    for (const auto& n : names) {
      if (path.ends_with(n)) return EACCES;
    }
    // Paths that match no name get their real status, so a scan mixes refused and readable files.
    return default_stat_entry(path, status);
  };
  return seams;
}

// Each test gets a fresh tree and an empty catalog, with the tree's root registered as a drive.
// Several scans within one test share that catalog, which is how the rescan tests see the results
// of an earlier run.
class ScanEndToEnd : public ::testing::Test {
 protected:
  ScanEndToEnd() {
    write_tree(tree_);
    root_ = tree_.path().string();
    drive_ = cat_.add_drive(root_);
  }

  std::int64_t new_scan() { return db::create_scan(cat_.conn(), drive_, root_); }

  // Runs one scan to its end. The result is empty for a stopped scan, and an exception from wait()
  // passes through to the test. The orchestrator is destroyed on return, before the caller's
  // Events.
  std::optional<RunResult> scan_threaded(std::int64_t scan_id, StageFactory stages,
                                         Events& events) {
    ThreadedPipelineOrchestrator orch(cat_.conn(), std::nullopt, events.callback(),
                                      std::move(stages));
    orch.start(root_, drive_, scan_id);
    return orch.wait();
  }

  // The scan id must exist, since the query result is dereferenced without a check.
  Row scan_row(std::int64_t scan_id) {
    return *cat_.conn().query_one("SELECT status, error_summary FROM scans WHERE id = ?",
                                  {scan_id});
  }
  // Reduces the duplicate group to whether there is one, because group ids belong to one catalog.
  // With the fixed order by path, the lists from two catalogs can be compared directly.
  std::vector<Row> files() {
    return cat_.conn().query(
        "SELECT path, status, blake3, duplicate_group_id "
        "IS NOT NULL AS grouped FROM files "
        "ORDER BY path");
  }

  TempDir tree_;
  std::string root_;
  CatalogFixture cat_;
  std::int64_t drive_ = 0;
};

TEST_F(ScanEndToEnd, ThreadedAndSequentialRunsAgree) {
  Events events;
  const std::int64_t scan = new_scan();
  const auto threaded = scan_threaded(scan, make_default_stages, events);
  ASSERT_TRUE(threaded);
  EXPECT_EQ(threaded->status, "complete");
  EXPECT_EQ(threaded->files_discovered, 5);
  EXPECT_EQ(threaded->files_extracted, 5);
  EXPECT_EQ(threaded->duplicate_groups, 1);
  EXPECT_EQ(events.last().event_type, EventType::SCAN_COMPLETE);
  // The two identical files give one event for the pair, not one for each file.
  EXPECT_EQ(events.count(EventType::DUPLICATE_FOUND), 1);

  // The sequential run needs an empty catalog of its own. In the first one it would meet files
  // already recorded and count them as unchanged.
  CatalogFixture other;
  const std::int64_t other_drive = other.add_drive(root_);
  const std::int64_t other_scan = db::create_scan(other.conn(), other_drive, root_);
  SequentialPipelineRunner runner(other.conn());
  RunResult sequential = runner.run(root_, other_drive, other_scan);
  EXPECT_EQ(scan_row(scan)["status"], "complete");
  // Scan ids come from two separate databases, so the id is levelled before the results are
  // compared as a whole.
  sequential.scan_id = threaded->scan_id;
  EXPECT_EQ(sequential, *threaded);
  EXPECT_EQ(other.conn().query("SELECT path, status, blake3, duplicate_group_id IS NOT NULL AS "
                               "grouped FROM files ORDER BY path"),
            files());
}

TEST_F(ScanEndToEnd, RescanFindsUnchangedFilesAndMarksDeletedOnesRemoved) {
  Events first;
  ASSERT_TRUE(scan_threaded(new_scan(), make_default_stages, first));
  // Takes away docs/readme.md and docs/deep/data.csv: of the five files, three stay unchanged and
  // two go missing.
  std::filesystem::remove_all(tree_.path() / "docs");

  Events second;
  const auto result = scan_threaded(new_scan(), make_default_stages, second);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "complete");
  EXPECT_EQ(result->files_discovered, 3);
  EXPECT_EQ(result->files_unchanged, 3);
  EXPECT_EQ(result->files_missing, 2);
  EXPECT_EQ(second.count(EventType::FILE_MISSING), 2);
  // The rows of deleted files stay in the catalog and only their status changes.
  EXPECT_EQ(cat_.conn().scalar("SELECT COUNT(*) FROM files WHERE status = 'removed'"), 2);
}

TEST_F(ScanEndToEnd, FileUnreadableOnRescanIsNotMarkedRemoved) {
  Events first;
  ASSERT_TRUE(scan_threaded(new_scan(), make_default_stages, first));

  Events second;
  const std::int64_t scan = new_scan();
  // The leading slash limits the refusal to notes.txt; its copy stays readable.
  const auto result = scan_threaded(scan, default_stages_with(refusing({"/notes.txt"})), second);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "complete");
  EXPECT_EQ(result->files_missing, 0);
  EXPECT_EQ(scan_row(scan)["error_summary"], unreadable_some_message(1, true));
  // The row keeps the status the first scan gave it. A file that is present but refused is not
  // treated as deleted.
  EXPECT_EQ(cat_.conn().scalar("SELECT status FROM files WHERE path = ?",
                               {(tree_.path() / "notes.txt").string()}),
            "extracted");
}

TEST_F(ScanEndToEnd, EveryFileUnreadableEndsFailedWithAResult) {
  Events events;
  const std::int64_t scan = new_scan();
  // Four names cover all five files, because "notes.txt" also matches copy-of-notes.txt. That is
  // why the message below speaks of 5 files.
  const auto result = scan_threaded(
      scan, default_stages_with(refusing({"notes.txt", "readme.md", "data.csv", "raw.bin"})),
      events);
  // A scan that could read nothing still returns a result with status "failed"; wait() does not
  // throw as it does for a missing root.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "failed");
  EXPECT_EQ(result->files_discovered, 0);
  const ScanEvent last = events.last();
  EXPECT_EQ(last.event_type, EventType::ERROR);
  ASSERT_TRUE(last.error_message);
  EXPECT_TRUE(last.error_message->starts_with("5 files were found under " + root_ +
                                              " but could not be read, so nothing was indexed. "
                                              "The operating system refused permission."))
      << *last.error_message;
  EXPECT_NE(last.error_message->find(" First refusal: "), std::string::npos);
  EXPECT_EQ(scan_row(scan)["status"], "failed");
  // The scan row stores the same text that the last event carried.
  EXPECT_EQ(scan_row(scan)["error_summary"], *last.error_message);
}

TEST_F(ScanEndToEnd, RootThatCannotBeListedIsPartialAndRemovesNothing) {
  Events first;
  ASSERT_TRUE(scan_threaded(new_scan(), make_default_stages, first));
  DiscoverSeams seams;
  // A local copy, so that the lambda holds the string itself and not a pointer to the fixture.
  const std::string root = root_;
  seams.list_dir = [root](const std::string& dir, std::vector<DirEntry>& entries) {
    // Only the root is refused, by exact match. As the walk starts there, no file below it is
    // reached.
    if (dir == root) return EACCES;
    return default_list_dir(dir, entries);
  };
  Events second;
  const std::int64_t scan = new_scan();
  const auto result = scan_threaded(scan, default_stages_with(seams), second);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "partial");
  // The five files recorded earlier were not seen this time, but an incomplete walk is no proof of
  // deletion, so none counts as missing.
  EXPECT_EQ(result->files_missing, 0);
  EXPECT_EQ(second.last().error_message, std::string(kTruncatedWalkMessage));
  EXPECT_TRUE(
      scan_row(scan)["error_summary"].get<std::string>().starts_with(kPartialSummaryPrefix));
  EXPECT_EQ(cat_.conn().scalar("SELECT COUNT(*) FROM files WHERE status = 'removed'"), 0);
}

TEST_F(ScanEndToEnd, MissingRootFailsThreadedAndSequentialRuns) {
  const std::string missing = (tree_.path() / "nope").string();
  Events events;
  const std::int64_t scan = new_scan();
  ThreadedPipelineOrchestrator orch(cat_.conn(), std::nullopt, events.callback());
  orch.start(missing, drive_, scan);
  // start() returns normally even for a root that does not exist; the failure reaches the caller
  // through wait().
  EXPECT_THROW(orch.wait(), ValueError);
  EXPECT_EQ(scan_row(scan)["status"], "failed");
  EXPECT_EQ(scan_row(scan)["error_summary"],
            "ValueError: root_path does not exist: '" + missing + "'");
  EXPECT_EQ(events.last().event_type, EventType::ERROR);

  const std::int64_t seq_scan = new_scan();
  SequentialPipelineRunner runner(cat_.conn());
  // The sequential runner has no separate wait, so the same error comes out of run() itself.
  EXPECT_THROW(runner.run(missing, drive_, seq_scan), ValueError);
  EXPECT_EQ(scan_row(seq_scan)["status"], "failed");
}

TEST_F(ScanEndToEnd, StopDuringARealScanEndsStopped) {
  // Gives the scan enough work to be still running when stop() follows right after start(). If it
  // finished first, wait() would return a result and the test would fail.
  for (int i = 0; i < 2000; ++i) tree_.write("many/f" + std::to_string(i) + ".txt", "x");
  Events events;
  const std::int64_t scan = new_scan();
  ThreadedPipelineOrchestrator orch(cat_.conn(), std::nullopt, events.callback());
  orch.start(root_, drive_, scan);
  orch.stop();
  // An empty result means stopped, which sets it apart from a failed scan, where a result comes
  // back or an exception is thrown.
  EXPECT_EQ(orch.wait(), std::nullopt);
  EXPECT_EQ(scan_row(scan)["status"], "stopped");
  EXPECT_EQ(events.last().event_type, EventType::SCAN_STOPPED);
  EXPECT_EQ(events.count(EventType::FILE_MISSING), 0);
}

TEST_F(ScanEndToEnd, RowsAreCommittedBeforeTheirEventsAreDelivered) {
  for (int i = 0; i < 300; ++i) tree_.write("many/f" + std::to_string(i) + ".txt", "words");
  // The callback reads on its own connection, as a second process would; file events come from
  // the pump alone, so the reader is used by one thread.
  db::Connection reader = db::open_db(cat_.db_path());
  // The callback refers to these locals, so they are declared before the orchestrator and are
  // destroyed after it.
  std::mutex mu;
  std::int64_t found = 0, extracted = 0, unseen = 0;
  EventCallback check = [&](const ScanEvent& e) {
    // Other events leave here before the reader is touched, which keeps that connection to the one
    // thread that delivers file events.
    if (e.event_type != EventType::FILE_FOUND && e.event_type != EventType::FILE_EXTRACTED) return;
    std::lock_guard lock(mu);
    const Json status = reader.scalar("SELECT status FROM files WHERE id = ?", {*e.file_id});
    if (e.event_type == EventType::FILE_FOUND) {
      ++found;
      // A null status means the reader found no row for the id. Only presence is checked, as a
      // later stage may already have moved the status on.
      unseen += status.is_null();
    } else {
      ++extracted;
      // A missing row counts here too, since null also differs from "extracted".
      unseen += status != "extracted";
    }
  };
  ThreadedPipelineOrchestrator orch(cat_.conn(), std::nullopt, check);
  orch.start(root_, drive_, new_scan());
  ASSERT_TRUE(orch.wait());
  // The 300 files added here and the five from the fixture's tree. The counters are read without
  // the lock, so this must come after wait().
  EXPECT_EQ(found, 305);
  EXPECT_EQ(extracted, 305);
  EXPECT_EQ(unseen, 0) << "events delivered before their rows were committed";
}

TEST_F(ScanEndToEnd, FileLeftHashedByAnInterruptedScanIsExtractedByTheNext) {
  Events first;
  ASSERT_TRUE(scan_threaded(new_scan(), make_default_stages, first));
  // What a scan killed between hashing and extraction leaves behind.
  const std::string notes = (tree_.path() / "notes.txt").string();
  const Json id = cat_.conn().scalar("SELECT id FROM files WHERE path = ?", {notes});
  // The three statements go together: the status steps back to "hashed", and the metadata and
  // search entries, which only extraction adds, are removed. The file on disk is untouched.
  cat_.conn().execute("UPDATE files SET status = 'hashed', extracted_at = NULL WHERE id = ?", {id});
  cat_.conn().execute("DELETE FROM file_metadata WHERE file_id = ?", {id});
  cat_.conn().execute("DELETE FROM fts_index WHERE rowid = ?", {id});
  // Until the commit, other connections to the database would not see the changes.
  cat_.conn().commit();

  Events second;
  const auto result = scan_threaded(new_scan(), make_default_stages, second);
  ASSERT_TRUE(result);
  // Four of five: the file left at "hashed" is not counted as unchanged, although its content is
  // the same.
  EXPECT_EQ(result->files_unchanged, 4);
  EXPECT_EQ(cat_.conn().scalar("SELECT status FROM files WHERE id = ?", {id}), "extracted");
  // Exactly one row here and in the index, so a repeated extraction that doubled its entries would
  // fail as well.
  EXPECT_EQ(cat_.conn().scalar("SELECT count(*) FROM file_metadata WHERE file_id = ?", {id}), 1);
  EXPECT_EQ(cat_.conn().scalar("SELECT count(*) FROM fts_index WHERE rowid = ?", {id}), 1);
}

TEST_F(ScanEndToEnd, DanglingLinkEndsUnreadableAndStaysUnmodifiedOnRescan) {
  // The target "gone" is never created; a symlink can be made without one.
  std::filesystem::create_symlink(tree_.path() / "gone", tree_.path() / "broken");
  const std::string link = (tree_.path() / "broken").string();
  Events first;
  ASSERT_TRUE(scan_threaded(new_scan(), make_default_stages, first));
  const auto row =
      cat_.conn().query_one("SELECT status, last_error_stage FROM files WHERE path = ?", {link});
  ASSERT_TRUE(row);
  // The broken link is recorded with a row of its own. The scan still ends with a result, and the
  // failure is noted against the hash stage.
  EXPECT_EQ((*row)["status"], "io_error");
  EXPECT_EQ((*row)["last_error_stage"], "hash");

  Events second;
  ASSERT_TRUE(scan_threaded(new_scan(), make_default_stages, second));
  // The link has not changed between the scans, so its earlier error must not make it look
  // modified.
  EXPECT_EQ(second.count(EventType::FILE_MODIFIED), 0);
  EXPECT_EQ(cat_.conn().scalar("SELECT status FROM files WHERE path = ?", {link}), "io_error");
}

TEST_F(ScanEndToEnd, LinksOutOfTheTreeAreRecordedButNeverRead) {
  namespace fs = std::filesystem;
  // A second temporary directory, outside the scanned root, so a link to it leads out of the tree.
  TempDir elsewhere;
  const fs::path secret = elsewhere.write("secret.txt", "the private words of another folder");
  fs::create_symlink(secret, tree_.path() / "shadow.txt");
  fs::create_symlink(tree_.path() / "docs" / "readme.md", tree_.path() / "inside.md");
  const std::string shadow = (tree_.path() / "shadow.txt").string();
  const std::string inside = (tree_.path() / "inside.md").string();
  // The left join keeps files that have no metadata row; their extracted_text then reads as null.
  const auto row = [this](const std::string& path) {
    return *cat_.conn().query_one(
        "SELECT f.status, f.size_bytes, f.blake3, f.last_error_message, m.extracted_text "
        "FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id WHERE f.path = ?",
        {path});
  };
  const auto text_matches = [this](const char* word) {
    return cat_.conn().scalar("SELECT COUNT(*) FROM fts_index WHERE fts_index MATCH ?", {word});
  };

  Events first;
  const auto result = scan_threaded(new_scan(), make_default_stages, first);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "complete");
  const Row out = row(shadow);
  EXPECT_EQ(out["status"], "skipped");
  EXPECT_TRUE(out["blake3"].is_null());
  EXPECT_TRUE(out["extracted_text"].is_null());
  EXPECT_EQ(out["last_error_message"],
            "a link to a file outside the scanned folder; its content is not read");
  // The word occurs only in the linked file's content, so one match would prove that the content
  // had been read.
  EXPECT_EQ(text_matches("private"), 0);
  EXPECT_EQ(text_matches("shadow"), 1) << "still found by its name";
  // A link inside the tree is its target: same size, same content, same digest.
  const Row in = row(inside);
  EXPECT_EQ(in["status"], "extracted");
  // The size is that of the target's content, not of the link itself.
  EXPECT_EQ(in["size_bytes"], fs::file_size(tree_.path() / "docs" / "readme.md"));
  EXPECT_EQ(in["blake3"], row((tree_.path() / "docs" / "readme.md").string())["blake3"]);
  EXPECT_THAT(in["extracted_text"].get<std::string>(), ::testing::HasSubstr("some words"));

  // What an older build read through the link is cleared by the next scan.
  const auto id = cat_.conn().scalar("SELECT id FROM files WHERE path = ?", {shadow});
  // Puts the row into the state of a file that was read: extracted, with placeholder digests.
  cat_.conn().execute("UPDATE files SET status = 'extracted', blake3 = 'b', sha256 = 's' "
                      "WHERE id = ?", {id});
  db::write_file_metadata(cat_.conn(), id.get<std::int64_t>(),
                          Json{{"extracted_text", "the private words"}}, false);
  // Must follow the metadata write: the call gets only the id, so the text to index has to come
  // from the database.
  db::index_file_text(cat_.conn(), id.get<std::int64_t>());
  cat_.conn().commit();
  Events second;
  ASSERT_TRUE(scan_threaded(new_scan(), make_default_stages, second));
  EXPECT_EQ(row(shadow)["status"], "skipped");
  EXPECT_TRUE(row(shadow)["blake3"].is_null());
  EXPECT_TRUE(row(shadow)["extracted_text"].is_null());
  // Clearing the row is not enough; the words must also be gone from the search index.
  EXPECT_EQ(text_matches("private"), 0);
}

}  // namespace
}  // namespace lumatrove::pipeline
