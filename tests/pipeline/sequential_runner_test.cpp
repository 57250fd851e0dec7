/*
 * Runs the sequential runner over scripted stages and checks what it returns against what it
 * leaves in the catalog. A plan object tells the fake stages which paths to find, how the walk
 * ended, whether the root can be believed and which stage fails; each test changes the plan before
 * it builds the runner. The rule under test is that files may be marked removed only after a
 * complete walk of a root that passed its check. The last test covers the queue limits alone and
 * needs no catalog.
 */
#include "lumatrove/pipeline/sequential_runner.h"

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "lumatrove/pipeline/monitors.h"
#include "tests/pipeline/fake_stages.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::pipeline {
namespace {

using testing::CatalogFixture;
using testing::FakePlan;

// Each test starts with a drive, a scan already in the "running" state and a plan that finds two
// files. The runner is given that scan's id and updates the row in place.
class SequentialRunnerTest : public ::testing::Test {
 protected:
  SequentialRunnerTest() {
    drive_ = cat_.add_drive("/fake/root");
    scan_ = cat_.add_scan(drive_, "running");
    plan_.paths = {"/fake/root/a", "/fake/root/b"};
  }

  Row scan_row() {
    return *cat_.conn().query_one(
        "SELECT status, error_summary, files_discovered, files_extracted FROM scans WHERE id = ?",
        {scan_});
  }

  CatalogFixture cat_;
  std::int64_t drive_ = 0;
  std::int64_t scan_ = 0;
  FakePlan plan_;
};

TEST_F(SequentialRunnerTest, CompleteWalkReconcilesAndCountsEventsAsDelivered) {
  testing::FileSpec earlier;
  earlier.drive_id = drive_;
  earlier.scan_id = cat_.add_scan(drive_, "complete");
  earlier.path = "/fake/root/gone";
  // This row belongs to an earlier scan of the same drive, and its path is not in the plan, so a
  // complete walk has to report it as missing.
  const std::int64_t gone = cat_.add_file(earlier);
  // Unreadable files are never complete-scan outcomes here: the status stays "complete".
  plan_.walk = WalkSummary{};
  plan_.walk->unreadable_count = 1;
  auto monitor = std::make_shared<EventQueueMonitor>();
  // The monitor is shared with the runner, so its counts can still be read once the run is over.
  SequentialPipelineRunner runner(cat_.conn(), models::ScanConfig{.event_monitor = monitor},
                                  testing::fake_factory(plan_));
  const RunResult result = runner.run("/fake/root", drive_, scan_);
  EXPECT_EQ(result.status, "complete");
  EXPECT_EQ(result.files_discovered, 2);
  EXPECT_EQ(result.files_extracted, 2);
  EXPECT_EQ(result.files_missing, 1);
  const Row row = scan_row();
  EXPECT_EQ(row["status"], "complete");
  EXPECT_TRUE(row["error_summary"].is_null());
  EXPECT_EQ(row["files_extracted"], 2);
  EXPECT_EQ(cat_.conn().scalar("SELECT status FROM files WHERE id = ?", {gone}), "removed");
  // Two found, two extracted, one missing: all counted as delivered.
  EXPECT_EQ(monitor->report()["delivered"], 5);
}

TEST_F(SequentialRunnerTest, RootThatIsNotTheDriveMarksNothingRemoved) {
  testing::FileSpec earlier;
  earlier.drive_id = drive_;
  earlier.scan_id = cat_.add_scan(drive_, "complete");
  earlier.path = "/fake/root/kept";
  earlier.status = "extracted";
  const std::int64_t kept = cat_.add_file(earlier);
  // The plan finds nothing, which is how an unmounted drive looks. Without the root check every
  // catalogued file of the drive would seem to be gone.
  plan_.paths = {};
  plan_.root_check = repository::RootCheck::empty_mount;
  SequentialPipelineRunner runner(cat_.conn(), std::nullopt, testing::fake_factory(plan_));
  const RunResult result = runner.run("/fake/root", drive_, scan_);
  EXPECT_EQ(result.status, "partial");
  EXPECT_EQ(result.files_missing, 0);
  // The summary is exactly the message built for this check result, so the two cannot drift apart
  // unnoticed.
  EXPECT_EQ(scan_row()["error_summary"],
            *untrusted_root_message(repository::RootCheck::empty_mount, "/fake/root"));
  EXPECT_EQ(cat_.conn().scalar("SELECT status FROM files WHERE id = ?", {kept}), "extracted");
}

TEST_F(SequentialRunnerTest, WalkCutShortIsPartial) {
  plan_.walk = WalkSummary{};
  // An incomplete walk says nothing about unlisted files, so the run ends "partial", reconciles
  // nothing and puts the first error in the summary after a fixed prefix.
  plan_.walk->complete = false;
  plan_.walk->first_error = "listing refused";
  SequentialPipelineRunner runner(cat_.conn(), std::nullopt, testing::fake_factory(plan_));
  const RunResult result = runner.run("/fake/root", drive_, scan_);
  EXPECT_EQ(result.status, "partial");
  EXPECT_EQ(result.files_missing, 0);
  EXPECT_EQ(scan_row()["error_summary"], std::string(kPartialSummaryPrefix) + "listing refused");
}

TEST_F(SequentialRunnerTest, StageFailureSetsFailedAndRethrows) {
  // Covers a failure in the first stage and one after records have already passed through earlier
  // stages.
  for (const char* stage : {"discover", "extract"}) {
    SCOPED_TRACE(stage);
    plan_.failing_stage = stage;
    // An exception_ptr keeps the concrete type, which lets the test expect ValueError from run()
    // and not just some exception.
    plan_.failure = std::make_exception_ptr(ValueError("root_path does not exist: '/nope'"));
    SequentialPipelineRunner runner(cat_.conn(), std::nullopt, testing::fake_factory(plan_));
    EXPECT_THROW(runner.run("/nope", drive_, scan_), ValueError);
    EXPECT_EQ(scan_row()["status"], "failed");
    // The reason travels with the rethrown exception; the row records only that the scan failed.
    EXPECT_TRUE(scan_row()["error_summary"].is_null());
  }
}

TEST(PipelineQueues, BoundedBySettingsWithAnUnboundedDiscoverQueue) {
  const PipelineQueues q(models::ScanConfig{
      .classify_q_size = 7, .hash_q_size = 6, .extract_q_size = 5, .event_q_size = 4});
  // A capacity of 0 means no limit. The extract setting bounds two queues, the tasks going out and
  // the results coming back, so 5 appears twice below.
  EXPECT_EQ(q.discover_q.capacity(), 0u);
  EXPECT_EQ(q.classify_q.capacity(), 7u);
  EXPECT_EQ(q.hash_q.capacity(), 6u);
  EXPECT_EQ(q.extract_task_q.capacity(), 5u);
  EXPECT_EQ(q.extract_result_q.capacity(), 5u);
  EXPECT_EQ(q.event_q.capacity(), 4u);
}

}  // namespace
}  // namespace lumatrove::pipeline
