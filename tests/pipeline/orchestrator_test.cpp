/*
 * Drives ThreadedPipelineOrchestrator through whole scans on a test catalog, with scripted fake
 * stages in place of real file work. A test shapes plan_, calls start(), steers the scan with
 * pause(), resume() or stop(), and then wait() joins it to its outcome. That outcome is checked in
 * three places that must agree: the returned result or exception, the scan's catalog row, and the
 * events the Recorder collected. Tests that need to act in the middle of a scan hold the discover
 * stage, since three fake files could otherwise be finished before the next call.
 */
#include "lumatrove/pipeline/orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lumatrove/util/errors.h"
#include "lumatrove/pipeline/monitors.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/thread_name.h"
#include "tests/pipeline/fake_stages.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::pipeline {
namespace {

using models::EventType;
using models::ScanEvent;
using testing::CatalogFixture;
using testing::FakePlan;
using testing::FileSpec;

// Each scan must deliver exactly one of these, as its last event; Recorder::terminal() and the
// thread check rely on this set.
bool is_terminal(EventType t) {
  return t == EventType::SCAN_COMPLETE || t == EventType::SCAN_STOPPED || t == EventType::ERROR;
}

// Collects delivered events with the name of the thread that delivered each.
class Recorder {
 public:
  // Read by the delivering threads without the lock, so set it before start().
  bool throw_always = false;

  // Set once a FILE_FOUND has been delivered.
  util::Signal found;

  // The callback keeps a pointer to this Recorder, which must therefore outlive the orchestrator
  // that calls it.
  EventCallback callback() {
    return [this](const ScanEvent& event) {
      {
        // The lock covers only the two pushes. It is released before the signal and the throw, and
        // a throwing callback has still recorded its event.
        std::lock_guard lock(mu_);
        events_.push_back(event);
        // Pushed under the same lock as the event, so equal indexes in the two vectors belong
        // together.
        threads_.push_back(testing::current_thread_name());
      }
      // Set after the push, so a test woken by the signal finds the event in events().
      if (event.event_type == EventType::FILE_FOUND) found.set();
      if (throw_always) throw std::runtime_error("callback broke");
    };
  }
  // Returns a copy, so a test can walk the events while the scan is still delivering more.
  std::vector<ScanEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  std::int64_t count(EventType t) const {
    std::int64_t n = 0;
    for (const auto& e : events()) n += e.event_type == t;
    return n;
  }
  // The one terminal event, which must also be the last one delivered.
  ScanEvent terminal() const {
    // Works on one snapshot, so the count and the check of the last event see the same list.
    const auto all = events();
    std::int64_t terminals = 0;
    for (const auto& e : all) terminals += is_terminal(e.event_type);
    EXPECT_EQ(terminals, 1);
    EXPECT_FALSE(all.empty());
    // The expectation above does not end the function, and back() on an empty vector is undefined,
    // so an empty list gives a default event.
    if (all.empty()) return {};
    EXPECT_TRUE(is_terminal(all.back().event_type)) << models::to_string(all.back().event_type);
    return all.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<ScanEvent> events_;
  std::vector<std::string> threads_;
};

// Gives each test a catalog with one drive, one running scan and a plan of three files. The root
// need not exist on disk, as the paths come from the plan. The stages write back into plan_ and
// the callback into rec_, so an orchestrator must be destroyed before the fixture; the tests do
// this by keeping it in a local variable.
class OrchestratorTest : public ::testing::Test {
 protected:
  OrchestratorTest() {
    drive_ = cat_.add_drive("/fake/root");
    scan_ = cat_.add_scan(drive_, "running");
    plan_.paths = {"/fake/root/a.txt", "/fake/root/b.txt", "/fake/root/c.txt"};
  }

  std::unique_ptr<ThreadedPipelineOrchestrator> make(models::ScanConfig config = {}) {
    return std::make_unique<ThreadedPipelineOrchestrator>(
        cat_.conn(), std::move(config), rec_.callback(), testing::fake_factory(plan_));
  }

  // Holds discover until released (or stopped), after `after` records.
  void hold_discover(std::size_t after) {
    plan_.after_records = after;
    plan_.hold = [this](const StageContext& ctx) {
      // Waits in short steps so that a stop is noticed within about 10 ms. Without the stop check,
      // a test that stops the scan and never sets release_ would hang in wait().
      while (!release_.wait_for(std::chrono::milliseconds(10))) {
        if (ctx.stop->is_set()) return;
      }
    };
  }

  Row scan_row() {
    // The row is dereferenced unchecked, so scan_ must name an existing scan. Tests that loop over
    // cases point scan_ at a new row each time, and this reads the current one.
    return *cat_.conn().query_one(
        "SELECT status, error_summary, completed_at, paused_at, files_discovered, "
        "files_extracted, last_checkpoint_at FROM scans WHERE id = ?",
        {scan_});
  }
  std::string file_status(std::int64_t id) {
    return cat_.conn().scalar("SELECT status FROM files WHERE id = ?", {id}).get<std::string>();
  }
  // An earlier scan's file that this scan will not see.
  std::int64_t add_earlier_file(const std::string& path) {
    // The file belongs to a finished scan of the same drive, which makes it a candidate for
    // removal when the scan under test does not see it.
    const std::int64_t earlier = cat_.add_scan(drive_, "complete");
    FileSpec spec;
    spec.drive_id = drive_;
    spec.scan_id = earlier;
    spec.path = path;
    // Starts as extracted, so a test can tell an untouched file from one marked removed.
    spec.status = "extracted";
    return cat_.add_file(spec);
  }

  CatalogFixture cat_;
  std::int64_t drive_ = 0;
  std::int64_t scan_ = 0;
  FakePlan plan_;
  Recorder rec_;
  util::Signal release_;
};

TEST(OrchestratorStateText, ValueAndDebugForm) {
  EXPECT_EQ(to_string(OrchestratorState::STOPPING), "stopping");
  EXPECT_EQ(debug_form(OrchestratorState::RUNNING), "<OrchestratorState.RUNNING: 'running'>");
  EXPECT_EQ(debug_form(OrchestratorState::IDLE), "<OrchestratorState.IDLE: 'idle'>");
}

TEST(ThreadName, CutToFifteenBytesOnACodePointBoundary) {
  // The full name has 23 bytes; Linux allows 15 and a terminator for a thread name.
  EXPECT_EQ(util::os_thread_name("orchestrator-checkpoint"), "orchestrator-ch");
  EXPECT_EQ(util::os_thread_name("hash"), "hash");
  // "é" is two bytes straddling the 15-byte limit: it is left out whole.
  EXPECT_EQ(util::os_thread_name("abcdefghijklmn\u00e9z"), "abcdefghijklmn");
}

TEST_F(OrchestratorTest, StopAndWaitBeforeStart) {
  auto orch = make();
  // Before start() both calls leave the state at IDLE.
  orch->stop();
  orch->pause();
  EXPECT_EQ(orch->state(), OrchestratorState::IDLE);
  // Caught by hand because the message is checked as well as the type.
  try {
    orch->wait();
    FAIL() << "wait() before start() must throw";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "wait() called before start()");
  }
  // The early stop left nothing behind: the scan still runs to its end.
  orch->start("/fake/root", drive_, scan_);
  ASSERT_TRUE(orch->wait().has_value());
  EXPECT_EQ(orch->state(), OrchestratorState::COMPLETE);
}

TEST_F(OrchestratorTest, SecondStartIsRefusedAndChangesNothing) {
  // With discover held after its first record the state is surely RUNNING at the second start().
  // Without the hold the scan might already be complete, and the message would name another state.
  hold_discover(1);
  auto orch = make();
  orch->start("/fake/root", drive_, scan_);
  try {
    orch->start("/fake/root", drive_, scan_);
    FAIL() << "a second start() must throw";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "start() called on orchestrator in state <OrchestratorState.RUNNING: 'running'>; "
                 "only valid from IDLE.");
  }
  EXPECT_EQ(orch->state(), OrchestratorState::RUNNING);
  release_.set();
  const auto result = orch->wait();
  ASSERT_TRUE(result);
  // The three files of the first start() only.
  EXPECT_EQ(result->files_discovered, 3);
  // An orchestrator serves one scan: even after completion it cannot be started again.
  EXPECT_THROW(orch->start("/fake/root", drive_, scan_), RuntimeError);
  EXPECT_EQ(orch->state(), OrchestratorState::COMPLETE);
}

TEST_F(OrchestratorTest, CompleteRescanMarksUnseenFilesRemovedButKeepsUnreadableOnes) {
  // Neither earlier file is in the plan, so this scan sees neither of them. Only locked.txt is
  // listed as unreadable, which leaves one missing file out of two.
  const std::int64_t gone = add_earlier_file("/fake/root/gone.txt");
  const std::int64_t unreadable = add_earlier_file("/fake/root/locked.txt");
  plan_.walk = WalkSummary{};
  plan_.walk->unreadable_count = 1;
  plan_.walk->unreadable_paths = {"/fake/root/locked.txt"};
  auto orch = make();
  orch->start("/fake/root", drive_, scan_);
  const auto result = orch->wait();

  ASSERT_TRUE(result);
  EXPECT_EQ(result->scan_id, scan_);
  EXPECT_EQ(result->status, "complete");
  EXPECT_EQ(result->files_discovered, 3);
  EXPECT_EQ(result->files_hashed, 3);
  EXPECT_EQ(result->files_extracted, 3);
  EXPECT_EQ(result->files_missing, 1);
  EXPECT_EQ(orch->result(), result);
  EXPECT_EQ(file_status(gone), "removed");
  EXPECT_EQ(file_status(unreadable), "extracted");  // still on the drive, only unreadable now

  const Row row = scan_row();
  EXPECT_EQ(row["status"], "complete");
  EXPECT_EQ(row["error_summary"], unreadable_some_message(1, false));
  EXPECT_FALSE(row["completed_at"].is_null());
  EXPECT_EQ(row["files_discovered"], 3);
  EXPECT_EQ(row["files_extracted"], 3);

  EXPECT_EQ(rec_.terminal().event_type, EventType::SCAN_COMPLETE);
  const auto events = rec_.events();
  // Guards the size() - 2 below, which would wrap round on a shorter list.
  ASSERT_GE(events.size(), 2u);
  // Missing files are announced after the stages' events and just before the terminal one, since
  // only a finished walk shows what was not seen.
  EXPECT_EQ(events[events.size() - 2].event_type, EventType::FILE_MISSING);
  EXPECT_EQ(events[events.size() - 2].file_id, gone);
  EXPECT_EQ(rec_.count(EventType::FILE_FOUND), 3);
  EXPECT_EQ(rec_.count(EventType::FILE_EXTRACTED), 3);
}

TEST_F(OrchestratorTest, NonIncrementalScanMarksNothingMissing) {
  const std::int64_t gone = add_earlier_file("/fake/root/gone.txt");
  // The setup has an unseen earlier file as in the rescan test, but without incremental mode it
  // keeps its status.
  auto orch = make(models::ScanConfig{.incremental = false});
  orch->start("/fake/root", drive_, scan_);
  EXPECT_EQ(orch->wait()->files_missing, 0);
  EXPECT_EQ(file_status(gone), "extracted");
}

TEST_F(OrchestratorTest, StopEndsStoppedOrInterruptedAndMarksNothingRemoved) {
  // The reason given to stop() picks the status in the scan's row; the rest of the outcome is the
  // same for both.
  const std::pair<const char*, const char*> cases[] = {{"user", "stopped"},
                                                       {"shutdown", "interrupted"}};
  for (const auto& [reason, status] : cases) {
    SCOPED_TRACE(reason);
    // Each round gets its own scan row, earlier file and Recorder, so the checks for one reason
    // cannot be met by what the other left behind.
    scan_ = cat_.add_scan(drive_, "running");
    const std::int64_t gone = add_earlier_file(std::string("/fake/root/gone-") + reason);
    Recorder rec;
    release_.clear();
    // Nothing sets release_ in this test: discover leaves its hold only because the stop flag is
    // set, with one of the three files still to come.
    hold_discover(2);
    ThreadedPipelineOrchestrator orch(cat_.conn(), std::nullopt, rec.callback(),
                                      testing::fake_factory(plan_));
    orch.start("/fake/root", drive_, scan_);
    orch.stop(reason);
    orch.stop(reason);  // any number of times
    // A stop is not an error to the caller: wait() returns no result and does not throw, although
    // the state becomes FAILED.
    EXPECT_EQ(orch.wait(), std::nullopt);
    EXPECT_EQ(orch.state(), OrchestratorState::FAILED);
    EXPECT_EQ(orch.result(), std::nullopt);
    EXPECT_EQ(rec.terminal().event_type, EventType::SCAN_STOPPED);
    const Row row = scan_row();
    EXPECT_EQ(row["status"], status);
    EXPECT_EQ(row["error_summary"], stop_outcome(reason).summary);
    // A stopped walk has not seen the whole drive, so an unseen file proves nothing and must keep
    // its status.
    EXPECT_EQ(file_status(gone), "extracted");
    EXPECT_EQ(rec.count(EventType::FILE_MISSING), 0);
  }
}

TEST_F(OrchestratorTest, PauseWritesStatusAndStopOnAPausedScanEndsStopped) {
  hold_discover(1);
  auto orch = make();
  orch->start("/fake/root", drive_, scan_);
  // pause() does its work before it returns, so the state, the event and the row are checked
  // straight away.
  orch->pause();
  EXPECT_EQ(orch->state(), OrchestratorState::PAUSED);
  // Delivered on this thread, before pause() returned.
  ASSERT_EQ(rec_.count(EventType::SCAN_PAUSED), 1);
  EXPECT_EQ(rec_.events().back().scan_id, scan_);
  EXPECT_EQ(rec_.events().back().drive_id, drive_);
  auto row = scan_row();
  EXPECT_EQ(row["status"], "paused");
  EXPECT_FALSE(row["paused_at"].is_null());
  orch->pause();  // only acts while running
  EXPECT_EQ(rec_.count(EventType::SCAN_PAUSED), 1);

  // Discover is still held at this point, so the paused scan must take in the stop without a
  // resume() first.
  orch->stop();
  EXPECT_EQ(orch->wait(), std::nullopt);
  EXPECT_EQ(scan_row()["status"], "stopped");
  EXPECT_EQ(rec_.terminal().event_type, EventType::SCAN_STOPPED);
}

TEST_F(OrchestratorTest, RunningScanHoldsNoWriteLockLongAndLeavesNothingUncommitted) {
  hold_discover(1);
  models::ScanConfig config;
  config.checkpoint_interval_secs = 3600;  // no checkpoint commits in between
  auto orch = make(config);
  orch->start("/fake/root", drive_, scan_);
  // Another process writing to the catalog gets the lock while the scan waits on discovery:
  // grouped commits are flushed within their window, not held until the scan ends. An event is
  // delivered only once its row is committed.
  db::Connection other = db::open_db(cat_.db_path());
  // Blocks until the first file's event arrives. Since that event follows the commit, the second
  // connection must see exactly one row; the other two files are still behind the hold.
  rec_.found.wait();
  EXPECT_EQ(other.scalar("SELECT count(*) FROM files WHERE scan_id = ?", {scan_}), 1);
  // SQLite allows one writer at a time, so this succeeds only if the scan does not keep its
  // transaction open.
  other.execute("UPDATE drives SET display_name = 'elsewhere' WHERE id = ?", {drive_});
  other.commit();
  orch->pause();
  EXPECT_EQ(other.scalar("SELECT status FROM scans WHERE id = ?", {scan_}), "paused")
      << "the pause is committed at once";
  // A second write from outside, to show that pausing has not left the write lock held either.
  other.execute("UPDATE drives SET display_name = 'again' WHERE id = ?", {drive_});
  other.commit();
  orch->resume();
  release_.set();
  ASSERT_TRUE(orch->wait());
  // The connection comes back with no open transaction, so its owner neither blocks other writers
  // nor commits scan writes by accident.
  EXPECT_FALSE(cat_.conn().in_transaction());
  EXPECT_EQ(other.scalar("SELECT status FROM scans WHERE id = ?", {scan_}), "complete");
  EXPECT_EQ(other.scalar("SELECT count(*) FROM files WHERE scan_id = ?", {scan_}), 3);
}

TEST_F(OrchestratorTest, ResumeLetsThePausedScanFinish) {
  hold_discover(1);
  auto orch = make();
  orch->start("/fake/root", drive_, scan_);
  orch->resume();  // not paused: nothing
  EXPECT_EQ(rec_.count(EventType::SCAN_RESUMED), 0);
  orch->pause();
  orch->resume();
  // The state, the event and the row all change before resume() returns, while discover is still
  // held.
  EXPECT_EQ(orch->state(), OrchestratorState::RUNNING);
  EXPECT_EQ(rec_.count(EventType::SCAN_RESUMED), 1);
  EXPECT_EQ(scan_row()["status"], "running");
  release_.set();
  ASSERT_TRUE(orch->wait());
  EXPECT_EQ(scan_row()["status"], "complete");
}

TEST_F(OrchestratorTest, RaisingCallbackStillLetsTheScanFinish) {
  // Every delivery throws, the terminal one included. The Recorder stores an event before it
  // throws, so the full list can still be checked.
  rec_.throw_always = true;
  auto orch = make();
  orch->start("/fake/root", drive_, scan_);
  const auto result = orch->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->files_extracted, 3);
  EXPECT_EQ(rec_.terminal().event_type, EventType::SCAN_COMPLETE);
}

TEST_F(OrchestratorTest, EventsArriveOnThePumpAndTheTerminalOnTheWatchdog) {
  auto monitor = std::make_shared<EventQueueMonitor>();
  auto orch = make(models::ScanConfig{.event_monitor = monitor});
  orch->start("/fake/root", drive_, scan_);
  ASSERT_TRUE(orch->wait());
  const auto threads = rec_.threads();
  const auto events = rec_.events();
  // The loop below pairs the two lists by index.
  ASSERT_EQ(threads.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    // Thread names are cut to 15 bytes, so only two letters are left after "orchestrator-": "wa"
    // for the watchdog and "pu" for the pump.
    EXPECT_EQ(threads[i],
              is_terminal(events[i].event_type) ? "orchestrator-wa" : "orchestrator-pu");
  }
  {
    // The stage threads write these names under the same mutex. They are sorted because the order
    // in which threads start is not fixed.
    std::lock_guard lock(plan_.names_mu);
    auto names = plan_.thread_names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"classify", "discover", "extract", "hash"}));
  }
  const Row report = monitor->report();
  // Three found and three extracted events. The terminal event comes from the watchdog and is not
  // counted in the queue's figures.
  EXPECT_EQ(report["produced"], 6);
  EXPECT_EQ(report["delivered"], 6);
}

TEST_F(OrchestratorTest, FailingStageEndsTheScanFailedAndWaitRethrows) {
  // Tiny queues and many files: without a prompt stop the stages upstream of the failure would
  // retry their puts for ever.
  plan_.paths.clear();
  // 300 files against queues of two places: stages upstream of a failure soon stand before a full
  // queue.
  for (int i = 0; i < 300; ++i) plan_.paths.push_back("/fake/root/f" + std::to_string(i));
  const models::ScanConfig small{.classify_q_size = 2,
                                 .hash_q_size = 2,
                                 .extract_q_size = 2,
                                 .event_q_size = 2,
                                 .discover_q_size = 2};
  for (const char* stage : {"discover", "classify", "hash", "extract"}) {
    SCOPED_TRACE(stage);
    scan_ = cat_.add_scan(drive_, "running");
    const std::int64_t earlier = add_earlier_file(std::string("/fake/root/earlier-") + stage);
    plan_.failing_stage = stage;
    // The exception pointer keeps the concrete type, so wait() can be checked for rethrowing the
    // same DatabaseError and not a general one.
    plan_.failure = std::make_exception_ptr(DatabaseError(std::string("disk gone in ") + stage));
    Recorder rec;
    ThreadedPipelineOrchestrator orch(cat_.conn(), small, rec.callback(),
                                      testing::fake_factory(plan_));
    orch.start("/fake/root", drive_, scan_);
    try {
      orch.wait();
      FAIL() << "wait() must rethrow the stage failure";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("disk gone in ") + stage);
    }
    EXPECT_THROW(orch.wait(), DatabaseError);  // every wait rethrows
    EXPECT_EQ(orch.state(), OrchestratorState::FAILED);
    const ScanEvent terminal = rec.terminal();
    EXPECT_EQ(terminal.event_type, EventType::ERROR);
    // The event carries no text for a stage failure; the row holds it, with the type name in
    // front.
    EXPECT_FALSE(terminal.error_message.has_value());
    const Row row = scan_row();
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error_summary"], std::string("DatabaseError: disk gone in ") + stage);
    // A failed scan did not see everything, so it removes nothing.
    EXPECT_EQ(file_status(earlier), "extracted");
  }
}

TEST_F(OrchestratorTest, FailureWinsOverAStopRequestedAtTheSameTime) {
  // Discover fails only once the stop has been asked for (holding before its first record, so
  // it never sees the stop in its own checks first).
  plan_.after_records = 0;
  // Waits for the stop flag itself and then throws, so both a stop and a failure exist when the
  // scan ends. The failure must win, or the error would be hidden behind an ordinary stop.
  plan_.hold = [](const StageContext& ctx) {
    while (!ctx.stop->wait_for(std::chrono::milliseconds(10))) {
    }
    throw DatabaseError("lost the drive");
  };
  auto orch = make();
  orch->start("/fake/root", drive_, scan_);
  orch->stop();
  EXPECT_THROW(orch->wait(), DatabaseError);
  EXPECT_EQ(scan_row()["status"], "failed");
  EXPECT_EQ(scan_row()["error_summary"], "DatabaseError: lost the drive");
  EXPECT_EQ(rec_.terminal().event_type, EventType::ERROR);
}

TEST_F(OrchestratorTest, WalkOutcomesFromTheDiscoverRecord) {
  // One row per outcome: what discover reports, and what must then appear in the scan's row, in
  // the terminal event and in the status of an earlier unseen file.
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    WalkSummary walk;
    std::string status;
    std::optional<std::string> summary;
    EventType terminal;
    std::optional<std::string> message;
    bool removes_earlier;
    // Defaults to ok, so only the cases with an untrusted root name a check.
    repository::RootCheck root_check = repository::RootCheck::ok;
  };
  WalkSummary none_readable;
  // Only the count is set, not unreadable_paths. The earlier file is therefore not protected as
  // unreadable and is expected to be marked removed, even where the scan itself ends as failed.
  none_readable.unreadable_count = 2;
  none_readable.permission_denied = true;
  none_readable.first_unreadable = "/fake/root/a: Permission denied";
  const std::string all_msg = unreadable_scan_message(
      "/fake/root", 2, true, std::string("/fake/root/a: Permission denied"), false);
  WalkSummary some;
  some.unreadable_count = 1;
  some.permission_denied = true;
  WalkSummary cut;
  // A walk that broke off may simply not have reached the earlier file, so this case must not
  // remove it.
  cut.complete = false;
  cut.first_error = "[Errno 5] Input/output error: '/fake/root/sub'";
  const Case cases[] = {
      {"all unreadable", {}, none_readable, "failed", all_msg, EventType::ERROR, all_msg, true},
      {"some unreadable",
       {"/fake/root/a"},
       some,
       "complete",
       unreadable_some_message(1, true),
       EventType::SCAN_COMPLETE,
       std::nullopt,
       true},
      {"walk cut short",
       {"/fake/root/a"},
       cut,
       "partial",
       std::string(kPartialSummaryPrefix) + *cut.first_error,
       EventType::ERROR,
       std::string(kTruncatedWalkMessage),
       false},
  };
  // Dereferencing is fine here because both root checks used have a message; the row and the event
  // must carry the same text.
  const std::string empty_msg =
      *untrusted_root_message(repository::RootCheck::empty_mount, "/fake/root");
  const std::string foreign_msg =
      *untrusted_root_message(repository::RootCheck::foreign_volume, "/fake/root");
  const Case untrusted[] = {
      {"empty mount point",
       {},
       {},
       "partial",
       empty_msg,
       EventType::ERROR,
       empty_msg,
       false,
       repository::RootCheck::empty_mount},
      {"another volume",
       {"/fake/root/a"},
       {},
       "partial",
       foreign_msg,
       EventType::ERROR,
       foreign_msg,
       false,
       repository::RootCheck::foreign_volume},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(untrusted), std::end(untrusted));
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    // A fresh scan row, earlier file and Recorder for each case keep the outcomes apart.
    scan_ = cat_.add_scan(drive_, "running");
    const std::int64_t earlier = add_earlier_file(std::string("/fake/root/earlier-") + c.name);
    // The walk finds files the catalog knows, so it is the drive it was (a walk that recognised
    // none of them would not be trusted to remove the earlier file).
    for (const auto& path : c.paths) add_earlier_file(path);
    plan_.paths = c.paths;
    plan_.walk = c.walk;
    plan_.root_check = c.root_check;
    Recorder rec;
    ThreadedPipelineOrchestrator orch(cat_.conn(), std::nullopt, rec.callback(),
                                      testing::fake_factory(plan_));
    orch.start("/fake/root", drive_, scan_);
    // All these cases return a result, the failed and partial ones too. Only a stop or an
    // exception leaves wait() without one.
    const auto result = orch.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    const Row row = scan_row();
    EXPECT_EQ(row["status"], c.status);
    // A default Json is null, which matches a NULL column when no summary is expected.
    EXPECT_EQ(row["error_summary"], c.summary ? Json(*c.summary) : Json());
    const ScanEvent terminal = rec.terminal();
    EXPECT_EQ(terminal.event_type, c.terminal);
    EXPECT_EQ(terminal.error_message, c.message);
    EXPECT_EQ(file_status(earlier), c.removes_earlier ? "removed" : "extracted");
    // A root that is not the drive is not walked: nothing of it is recorded under the drive.
    const std::size_t recorded = c.root_check == repository::RootCheck::ok ? c.paths.size() : 0;
    // For "another volume" the plan has one path, yet 0 rows are expected; for "some unreadable"
    // the one path gives 1 row.
    EXPECT_EQ(cat_.conn().scalar("SELECT COUNT(*) FROM files WHERE scan_id = ?", {scan_}),
              static_cast<std::int64_t>(recorded));
    // The state follows the terminal event and not the presence of a result: a partial scan
    // returns one and still ends FAILED.
    EXPECT_EQ(orch.state(), c.terminal == EventType::SCAN_COMPLETE ? OrchestratorState::COMPLETE
                                                                   : OrchestratorState::FAILED);
  }
}

TEST_F(OrchestratorTest, LongSummaryIsStoredCutWhileTheEventCarriesItWhole) {
  // The 600-letter name puts the message, which contains the root, well over the stored limit of
  // 500.
  const std::string root = "/fake/" + std::string(600, 'r');
  plan_.root = root;
  // No files and one unreadable entry: nothing could be read, which selects the message that names
  // the root.
  plan_.paths.clear();
  plan_.walk = WalkSummary{};
  plan_.walk->unreadable_count = 1;
  auto orch = make();
  orch->start(root, drive_, scan_);
  ASSERT_TRUE(orch->wait());
  const std::string full = unreadable_scan_message(root, 1, false, std::nullopt, false);
  EXPECT_EQ(rec_.terminal().error_message, full);
  EXPECT_EQ(scan_row()["error_summary"], util::cp_cut(full, 500));
}

TEST_F(OrchestratorTest, FailureWhileFinishingEndsFailedAndWaitRethrows) {
  // The trigger rejects only the change to 'complete'. The later write of 'failed' passes, so the
  // failure can still be recorded in the same row.
  cat_.conn().execute(
      "CREATE TRIGGER refuse_complete BEFORE UPDATE OF status ON scans "
      "WHEN NEW.status = 'complete' BEGIN SELECT RAISE(ABORT, 'catalog refused'); END");
  // Committed before the scan starts, so that a rollback during the scan cannot take the trigger
  // away with it.
  cat_.conn().commit();
  auto orch = make();
  orch->start("/fake/root", drive_, scan_);
  EXPECT_THROW(orch->wait(), db::SqliteError);
  const Row row = scan_row();
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error_summary"], "SqliteError: catalog refused");
  // The stages had finished before the refusal, so their counts are kept although the scan failed.
  EXPECT_EQ(row["files_discovered"], 3);
  const ScanEvent terminal = rec_.terminal();
  EXPECT_EQ(terminal.event_type, EventType::ERROR);
  EXPECT_FALSE(terminal.error_message.has_value());
}

TEST_F(OrchestratorTest, ShortScanWritesNoCheckpoint) {
  auto orch = make();
  orch->start("/fake/root", drive_, scan_);
  ASSERT_TRUE(orch->wait());
  // The scan ends before the first checkpoint is due, and finishing it does not write one.
  EXPECT_EQ(cat_.conn().scalar("SELECT COUNT(*) FROM scan_checkpoints"), 0);
  EXPECT_TRUE(scan_row()["last_checkpoint_at"].is_null());
}

TEST_F(OrchestratorTest, CheckpointsAreWrittenAtTheInterval) {
  // Discover holds at its end until a checkpoint has recorded every file as extracted.
  db::Connection reader = db::open_db(cat_.db_path());  // used on the checkpoint thread only
  util::Signal all_extracted;
  OrchestratorSeams seams;
  // Runs after each checkpoint. The query uses a second connection, which sees committed rows
  // only, so the signal means that the checkpoint is really in the catalog.
  seams.after_checkpoint = [&] {
    const Json n = reader.scalar(
        "SELECT COUNT(*) FROM scan_checkpoints WHERE scan_id = ? AND files_extracted = 3", {scan_});
    if (n.get<std::int64_t>() > 0) all_extracted.set();
  };
  // Holds after the third and last record: all files can pass through the later stages while the
  // scan cannot end. The checkpoint that counts three extracted files then releases it.
  plan_.after_records = plan_.paths.size();
  plan_.hold = [&all_extracted](const StageContext& ctx) {
    while (!all_extracted.wait_for(std::chrono::milliseconds(10))) {
      // Lets go on a stop as well, so a scan that fails early does not hang here.
      if (ctx.stop->is_set()) return;
    }
  };
  auto orch = std::make_unique<ThreadedPipelineOrchestrator>(
      cat_.conn(), models::ScanConfig{.checkpoint_interval_secs = 1}, rec_.callback(),
      testing::fake_factory(plan_), seams);
  orch->start("/fake/root", drive_, scan_);
  ASSERT_TRUE(orch->wait());
  // More than one checkpoint may exist, as the early ones can hold lower counts; the highest id is
  // the latest.
  const auto last = cat_.conn().query_one(
      "SELECT saved_at, files_discovered, files_classified, files_hashed, files_extracted "
      "FROM scan_checkpoints WHERE scan_id = ? ORDER BY id DESC LIMIT 1",
      {scan_});
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["files_discovered"], 3);
  EXPECT_EQ((*last)["files_classified"], 3);
  EXPECT_EQ((*last)["files_hashed"], 3);
  EXPECT_EQ((*last)["files_extracted"], 3);
  // The time in the scan's row must be that of the latest checkpoint, so the two are written as a
  // pair.
  EXPECT_EQ(scan_row()["last_checkpoint_at"], (*last)["saved_at"]);
}

TEST_F(OrchestratorTest, VisionThatCannotLoadPassesRecordsThrough) {
  // Vision is switched on but cannot work here. The records must still reach extraction, and the
  // missing step shows only as an absence of vision events, not as a failed scan.
  auto orch = make(models::ScanConfig{.enable_vision = true});
  orch->start("/fake/root", drive_, scan_);
  const auto result = orch->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "complete");
  EXPECT_EQ(result->files_extracted, 3);
  EXPECT_EQ(rec_.count(EventType::FILE_VISION_INDEXED), 0);
  EXPECT_EQ(rec_.terminal().event_type, EventType::SCAN_COMPLETE);
}

TEST_F(OrchestratorTest, StageFactoryFailureFailsStartAndWait) {
  ThreadedPipelineOrchestrator orch(
      cat_.conn(), std::nullopt, rec_.callback(),
      []() -> std::unique_ptr<ScanStages> { throw RuntimeError("no stages"); });
  // The factory's exception comes out of start() on the calling thread. The state then moves to
  // FAILED and not back to IDLE, and wait() throws as well.
  EXPECT_THROW(orch.start("/fake/root", drive_, scan_), RuntimeError);
  EXPECT_EQ(orch.state(), OrchestratorState::FAILED);
  EXPECT_THROW(orch.wait(), RuntimeError);
}

}  // namespace
}  // namespace lumatrove::pipeline
