// The four stages run one after another on the test's thread over a small generated tree.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "lumatrove/system/constants.h"
#include "lumatrove/pipeline/stages/classify.h"
#include "lumatrove/pipeline/stages/discover.h"
#include "lumatrove/pipeline/stages/extract.h"
#include "lumatrove/pipeline/stages/hash.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/stage_harness.h"

namespace lumatrove::pipeline {
namespace {

namespace fs = std::filesystem;
using models::EventType;
using testing::CatalogFixture;
using testing::StageHarness;
using testing::TempDir;

// Keeps one tree and one catalog across the scans of a test, so a second call to scan() is a
// rescan that finds the rows of the first.
class StagesFlowTest : public ::testing::Test {
 protected:
  StagesFlowTest() {
    // Three of the entries count as files to scan. The two photos hold the same bytes and make one
    // duplicate; the .dat file takes the generic extraction. The picture under thumbs lies in the
    // thumbnail folder set in scan(), and the pipe is not a regular file, so discovery must pass
    // over both.
    tree.write("photos/IMG_0001.jpg", "jpeg bytes");
    tree.write("photos/copy/IMG_0001.jpg", "jpeg bytes");
    tree.write("docs/Trip_Plan.dat", "plan");
    tree.write("thumbs/1.jpg", "old preview");
    ::mkfifo((tree.path() / "docs" / "pipe").c_str(), 0600);
    drive_id = cat.add_drive(tree.path().string());
  }

  // One scan; `between` runs after classification and before hashing.
  std::vector<models::ScanEvent> scan(const std::function<void()>& between = {}) {
    // Each call gets a new scan row on the same drive, which is what lets the stages compare a
    // file with its earlier state.
    const std::int64_t scan_id = cat.add_scan(drive_id, "running");
    StageHarness h(&cat.conn());
    h.config.thumbnail_dir = (tree.path() / "thumbs").string();
    h.config.discover_monitor = discover_monitor;
    h.config.event_monitor = event_monitor;
    // Capacity 0 means unbounded, and here it is required: each stage finishes before the next one
    // starts on the same thread, so a full queue would block with nobody to empty it.
    RecordQueue<models::FileRecord> discovered(0);
    RecordQueue<models::ClassifiedRecord> classified(0);
    RecordQueue<models::HashedRecord> hashed(0);
    RecordQueue<models::ExtractedRecord> extracted(0);
    DiscoverStage().run(tree.path().string(), drive_id, scan_id, discovered, h.ctx());
    ClassifyStage().run(discovered, classified, h.ctx());
    // At this point the classified records are queued but no content has been hashed, so a change
    // made here hits files the pipeline already believes in.
    if (between) between();
    HashStage().run(classified, hashed, h.ctx());
    ExtractStage().run(hashed, extracted, h.ctx());
    const auto out = testing::drain(extracted);
    EXPECT_TRUE(out.ended);
    // Holds for every scan in this file: unchanged files and files whose hashing failed are still
    // passed on to the end.
    EXPECT_EQ(out.records.size(), 3u);
    return h.take_events();
  }

  static int count(const std::vector<models::ScanEvent>& events, EventType type) {
    int n = 0;
    // The comparison is a bool and adds 0 or 1.
    for (const auto& e : events) n += e.event_type == type;
    return n;
  }

  Json status_of(const std::string& relative) {
    return cat.conn().scalar("SELECT status FROM files WHERE path = ?",
                             {(tree.path() / relative).string()});
  }

  TempDir tree;
  CatalogFixture cat;
  // The same two monitors serve every scan of a test, so the first test reads their counts before
  // it starts its second scan.
  std::shared_ptr<DiscoverQueueMonitor> discover_monitor = std::make_shared<DiscoverQueueMonitor>();
  std::shared_ptr<EventQueueMonitor> event_monitor = std::make_shared<EventQueueMonitor>();
  std::int64_t drive_id = 0;
};

TEST_F(StagesFlowTest, FirstScanThenAnUnchangedRescan) {
  const auto first = scan();
  EXPECT_EQ(count(first, EventType::FILE_FOUND), 3);
  EXPECT_EQ(count(first, EventType::DUPLICATE_FOUND), 1);
  EXPECT_EQ(count(first, EventType::FILE_EXTRACTED), 3);
  EXPECT_EQ(cat.conn().scalar("SELECT COUNT(*) FROM files"), 3);
  EXPECT_EQ(cat.conn().scalar("SELECT COUNT(*) FROM files WHERE status = 'extracted'"), 3);
  // The monitors saw every put and take.
  const Row walk = discover_monitor->report();
  EXPECT_EQ(walk["produced"], 3);
  EXPECT_EQ(walk["consumed"], 3);
  const Row events = event_monitor->report();
  // Compares with the number of events taken from the harness, so an event that was sent but not
  // counted, or the reverse, would show.
  EXPECT_EQ(events["produced"], static_cast<std::int64_t>(first.size()));
  EXPECT_EQ(events["dropped"], 0);

  const auto again = scan();
  // Nothing on disk changed, so no file is extracted again and the known duplicate is not
  // announced a second time.
  EXPECT_EQ(count(again, EventType::FILE_UNCHANGED), 3);
  EXPECT_EQ(count(again, EventType::FILE_EXTRACTED), 0);
  EXPECT_EQ(count(again, EventType::DUPLICATE_FOUND), 0);
}

TEST_F(StagesFlowTest, AFileWhoseFingerprintFailedIsFingerprintedOnTheNextScan) {
  const fs::path plan = tree.path() / "docs" / "Trip_Plan.dat";
  // Size and times as the first scan sees them, kept so that the file can later be made to look
  // untouched.
  struct ::stat before {};
  ASSERT_EQ(::stat(plan.c_str(), &before), 0);
  // Gone between classification and hashing: no digests, and the read failure stays recorded
  // (the generic extraction, which needs no content, does not hide it).
  scan([&] { fs::rename(plan, tree.path() / "aside"); });
  // The move happens after discovery has ended, so the first scan never meets the file under its
  // new name "aside".
  EXPECT_EQ(status_of("docs/Trip_Plan.dat"), "io_error");
  EXPECT_TRUE(
      cat.conn().scalar("SELECT blake3 FROM files WHERE path = ?", {plan.string()}).is_null());

  // Back with the same size and time: still fingerprinted, because no digests were stored.
  fs::rename(tree.path() / "aside", plan);
  // With the old times back, size and time match the catalog and would normally mark the file
  // unchanged. The missing digest is then the only reason left to read it again.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, plan.c_str(), times, 0), 0);
  const auto again = scan();
  // The two photos are unchanged; the third file is the one that goes through hashing again.
  EXPECT_EQ(count(again, EventType::FILE_UNCHANGED), 2);
  const Json digest = cat.conn().scalar("SELECT blake3 FROM files WHERE path = ?", {plan.string()});
  ASSERT_TRUE(digest.is_string());
  // A BLAKE3 digest has 32 bytes, which is 64 hexadecimal characters.
  EXPECT_EQ(digest.get<std::string>().size(), 64u);
}

}  // namespace
}  // namespace lumatrove::pipeline
