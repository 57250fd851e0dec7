// Threaded scans at sizes that small fixtures never reach: a stop in the middle of a 20,000-file
// walk, and head-only digests of a file larger than the partial threshold.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "lumatrove/system/constants.h"
#include "lumatrove/pipeline/orchestrator.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/reference_digest.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::pipeline {
namespace {

namespace fs = std::filesystem;
using models::EventType;
using models::ScanEvent;
using testing::CatalogFixture;
using testing::reference_digest;
using testing::TempDir;

// Big enough that a stop raised at the 200th found file lands while the walk is still going; the
// first test asserts that fewer files than this were discovered.
constexpr int kTreeFiles = 20000;

// A file of `size` bytes that holds only `marks` (offset, text); the rest is holes, so even a
// large one costs no disk.
fs::path sparse_file(const fs::path& path, std::int64_t size,
                     const std::vector<std::pair<std::int64_t, std::string>>& marks) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  // EXPECT and not ASSERT: a fatal assertion needs a function that returns void, and this one
  // returns the path.
  EXPECT_GE(fd, 0) << std::strerror(errno);
  // The length is set before the marks, so the file has exactly `size` bytes as long as no mark
  // runs past the end.
  EXPECT_EQ(::ftruncate(fd, size), 0) << std::strerror(errno);
  for (const auto& [offset, text] : marks) {
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
  }
  ::close(fd);
  return path;
}

// Members are initialised in the order they are declared: `root_` needs `tree_`, and `drive_`
// needs both `cat_` and `root_`. Reordering the fields would read a member before it is built.
class ScanLargeTree : public ::testing::Test {
 protected:
  ScanLargeTree() : root_(tree_.path().string()), drive_(cat_.add_drive(root_)) {}

  std::int64_t new_scan() { return db::create_scan(cat_.conn(), drive_, root_); }
  Row scan_row(std::int64_t scan_id) {
    return *cat_.conn().query_one(
        "SELECT status, error_summary, files_discovered FROM scans WHERE id = ?", {scan_id});
  }

  TempDir tree_;
  std::string root_;
  CatalogFixture cat_;
  std::int64_t drive_;
};

TEST_F(ScanLargeTree, StopPartWayEndsStoppedAndTheRescanFinishesWhatItLeft) {
  // Spreads the files over 100 folders of 200 each: file 12345 becomes d45/f12345.bin. The content
  // carries the number, so no two files are duplicates.
  for (int i = 0; i < kTreeFiles; ++i) {
    tree_.write("d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin",
                "file " + std::to_string(i));
  }
  const std::int64_t scan = new_scan();
  // Atomic, so the callback may run on a different thread from the one that reads the results
  // below.
  std::atomic<int> found{0};
  std::atomic<bool> saw_stopped{false};
  // The callback has to call stop() on an object that does not exist yet when the lambda is
  // written. It captures this pointer by reference, so the pointer must be set before start() lets
  // events flow.
  ThreadedPipelineOrchestrator* self = nullptr;
  ThreadedPipelineOrchestrator orch(cat_.conn(), std::nullopt, [&](const ScanEvent& e) {
    // The pre-increment equals 200 for exactly one event, so stop() is called once however many
    // files are found after it.
    if (e.event_type == EventType::FILE_FOUND && ++found == 200) self->stop();
    if (e.event_type == EventType::SCAN_STOPPED) saw_stopped = true;
  });
  self = &orch;
  orch.start(root_, drive_, scan);
  // A stopped scan gives no result; its outcome is read from the scans row instead.
  EXPECT_EQ(orch.wait(), std::nullopt);
  EXPECT_TRUE(saw_stopped);

  const Row row = scan_row(scan);
  EXPECT_EQ(row["status"], "stopped");
  EXPECT_EQ(row["error_summary"], kStoppedByUserSummary);
  const std::int64_t seen = row["files_discovered"].get<std::int64_t>();
  // The stop comes with the 200th event, so at least that many files were counted. The exact
  // number depends on timing, which is why only a range is checked.
  EXPECT_GE(seen, 200);
  EXPECT_LT(seen, kTreeFiles);
  EXPECT_EQ(cat_.conn().scalar("SELECT COUNT(*) FROM files WHERE scan_id = ?", {scan}), seen);
  // A walk cut short proves nothing about files it never reached, so none may be marked removed.
  EXPECT_EQ(cat_.conn().scalar("SELECT COUNT(*) FROM files WHERE status = 'removed'"), 0);

  // A rescan of the folders the stopped scan reached (the rest removed, to keep it short) finishes
  // the files it left half done: every one is fingerprinted.
  std::set<fs::path> reached;
  // The set folds the many files of one folder into a single entry.
  for (const Row& r : cat_.conn().query("SELECT path FROM files")) {
    reached.insert(fs::path(r["path"].get<std::string>()).parent_path());
  }
  std::int64_t kept = 0;
  for (const auto& entry : fs::directory_iterator(tree_.path())) {
    // A reached folder is kept whole, even if the stop left some of its files uncatalogued, so
    // `kept` counts the files on disk and not the rows stored so far.
    if (reached.count(entry.path())) {
      kept += std::distance(fs::directory_iterator(entry.path()), fs::directory_iterator());
    } else {
      fs::remove_all(entry.path());
    }
  }
  const std::int64_t again = new_scan();
  ThreadedPipelineOrchestrator rescan(cat_.conn());
  rescan.start(root_, drive_, again);
  const auto result = rescan.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "complete");
  EXPECT_EQ(result->files_discovered, kept);
  // Only folders without a catalogued file were deleted, so the rescan has nothing to miss.
  EXPECT_EQ(result->files_missing, 0);
  EXPECT_EQ(cat_.conn().scalar("SELECT COUNT(*) FROM files WHERE blake3 IS NULL"), 0);
  EXPECT_EQ(cat_.conn().scalar("SELECT COUNT(*) FROM files"), kept);
}

TEST_F(ScanLargeTree, DigestsMatchTheReferenceProgramsWholeAndHeadOnly) {
  constexpr std::int64_t kMiB = 1048576;
  // Marks inside the sampled head change the digest; the one past it must not.
  const std::vector<std::pair<std::int64_t, std::string>> head_marks = {
      {0, "start"}, {kMiB + 3, "inside"}, {kPartialHashSampleBytes - 4, "last"}};
  // Same marks as the head file plus one at offset kPartialHashSampleBytes, the first byte after
  // the sample. "last" starts four bytes before that and so fills the sample's final four bytes.
  auto big_marks = head_marks;
  big_marks.push_back({kPartialHashSampleBytes, "past the head"});
  const fs::path big = sparse_file(tree_.path() / "disk.img", 600 * kMiB, big_marks);
  const fs::path small = tree_.write("notes.txt", "a small regular file\n");
  TempDir outside;  // the expected head, kept out of the scanned tree
  // Byte for byte the head of disk.img: hashing this whole file must give the partial digest
  // stored for the large one.
  const fs::path head = sparse_file(outside / "head.img", kPartialHashSampleBytes, head_marks);

  const std::int64_t scan = new_scan();
  ThreadedPipelineOrchestrator orch(cat_.conn());
  orch.start(root_, drive_, scan);
  const auto result = orch.wait();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, "complete");

  struct Case {
    fs::path scanned;
    fs::path reference;
    bool partial;
  };
  bool compared = false;
  for (const Case& c : {Case{big, head, true}, Case{small, small, false}}) {
    SCOPED_TRACE(c.scanned.string());
    const Row row = *cat_.conn().query_one(
        "SELECT blake3, sha256, is_partial_hash FROM files WHERE path = ?", {c.scanned.string()});
    EXPECT_EQ(row["is_partial_hash"], c.partial ? 1 : 0);
    for (const auto& [tool, column] :
         {std::pair<std::string, std::string>{"b3sum", "blake3"}, {"sha256sum", "sha256"}}) {
      const std::string expected = reference_digest(tool, c.reference);
      // An empty digest means the tool is not installed. The other tool can still be compared, and
      // the is_partial_hash check above has already run.
      if (expected.empty()) continue;
      EXPECT_EQ(row[column], expected) << tool;
      compared = true;
    }
  }
  if (!compared) GTEST_SKIP() << "neither b3sum nor sha256sum is installed";
}

}  // namespace
}  // namespace lumatrove::pipeline
