// The scan state, the scan manager and the scan routes: a scan held mid-way, a second scan,
// stop, shut-down during a scan, failing set-up, and the enricher around scans.
#include "lumatrove/server/scan_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/errors.h"
#include "tests/pipeline/fake_stages.h"
#include "tests/server/server_harness.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::server {
namespace {

using models::EventType;
using testing::get;
using testing::post;

// Without a message the event's `error_message` stays empty, which lets a test reach the text the
// state puts in its place.
models::ScanEvent event(EventType type, std::optional<std::string> message = std::nullopt) {
  models::ScanEvent e = models::ScanEvent::make(type, 1, 1);
  e.error_message = std::move(message);
  return e;
}

// Events may be dropped on the way, so the run's own totals have the last word. The numbers add
// up: 196 extracted and 18 errored make 214 discovered, and the 8 timed out are among the 18, not
// on top of them.
TEST(ScanStateTest, RunResultReplacesDroppedEventCountsAndCountsFilesNotRead) {
  ScanState state;
  state.start(7, "/photos");
  // Only 3 of the 214 files are reported as events, so a snapshot that kept the event count would
  // show 3.
  for (int i = 0; i < 3; ++i) state.on_event(event(EventType::FILE_FOUND));
  pipeline::RunResult result;
  result.files_discovered = 214;
  result.files_extracted = 196;
  result.files_extracted_now = 196;
  result.files_errored = 18;
  result.files_timed_out = 8;
  result.files_retry_next = 18;
  state.set_result(result);
  const Row snapshot = state.to_json();
  EXPECT_EQ(snapshot["discovered"], 214);
  EXPECT_EQ(snapshot["extracted"], 196);
  EXPECT_EQ(snapshot["result"]["files_not_read"], 18);
  EXPECT_EQ(snapshot["result"]["files_timed_out"], 8);
  EXPECT_EQ(snapshot["result"]["files_retry_next"], 18);
  EXPECT_EQ(snapshot["result"]["not_read_note"],
            "Not read: 18 files (8 timed out). The next scan tries them again (a time-out or a "
            "reader that stopped is tried up to 3 times in all).");
}

// Each kind of event moves its own counter, and an `INSIGHT` event moves none of those in the
// snapshot. The test then takes the state through an error, a stop and a new start.
TEST(ScanStateTest, EventsCountAndTerminalEventsSetTheState) {
  ScanState state;
  state.start(7, "/photos");
  for (int i = 0; i < 10; ++i) state.on_event(event(EventType::FILE_FOUND));
  for (int i = 0; i < 4; ++i) state.on_event(event(EventType::DUPLICATE_FOUND));
  state.on_event(event(EventType::INSIGHT));
  state.on_event(event(EventType::FILE_MISSING));
  Row snapshot = state.to_json();
  EXPECT_EQ(util::dumps(snapshot),
            R"({"state": "running", "scan_id": 7, "root_path": "/photos", "discovered": 10, )"
            R"("extracted": 0, "duplicates": 4, "unchanged": 0, "modified": 0, "missing": 1, )"
            R"("error_message": null, "result": null})");
  // A running state refuses a second start, and the events below still apply to scan 7.
  EXPECT_THROW(state.start(8, "/other"), RuntimeError);

  // An error event without a message gets a general text. The stop that follows clears it again,
  // so a stopped scan does not look like a failed one.
  state.on_event(event(EventType::ERROR));
  EXPECT_EQ(state.to_json()["error_message"], "pipeline error");
  state.on_event(event(EventType::SCAN_STOPPED));
  EXPECT_EQ(state.to_json()["state"], "stopped");
  EXPECT_TRUE(state.to_json()["error_message"].is_null());
  // A new scan starts from zero.
  state.start(9, "/next");
  EXPECT_EQ(state.to_json()["discovered"], 0);
}

// Counts the calls the scan manager makes. The counters are atomic because the scan thread may
// raise them while the test thread reads them.
class FakeEnricher : public util::BackgroundEnricher {
 public:
  void pause() override { ++paused; }
  void resume() override { ++resumed; }
  // The count goes up before the hold, so a held notification is already counted. The scan thread
  // then stays here until the test sets `release_notify`.
  void notify_scan_complete() override {
    ++notified;
    if (hold_notify) {
      in_notify.set();
      release_notify.wait();
    }
  }
  Row status() override { return Row::object(); }
  void request_stop() override {}
  // No thread and an immediate join mean that nothing ever waits for this enricher to finish.
  bool thread_alive() const override { return false; }
  bool join_for(std::chrono::milliseconds) override { return true; }

  std::atomic<int> paused{0}, resumed{0}, notified{0};
  // Holds the scan thread in its last steps, after the scan has said it is complete.
  std::atomic<bool> hold_notify{false};
  // One signal for each direction: the scan thread sets `in_notify` for the test, and the test
  // sets `release_notify` for the scan thread.
  util::Signal in_notify, release_notify;
};

// A scan whose discover stage holds after its first record until released or stopped.
class HeldScan {
 public:
  // The hold captures `this`, so the object must stay where it is and outlive every scan that uses
  // its plan. Tests that want no hold set `release` before they start the scan.
  HeldScan() {
    plan.paths = {"/fake/root/a.txt", "/fake/root/b.txt", "/fake/root/c.txt"};
    plan.after_records = 1;
    plan.hold = [this](const pipeline::StageContext& ctx) {
      // Waits in steps of 10 ms instead of once without end, so that a stop is noticed though it
      // sets a different signal.
      while (!release.wait_for(std::chrono::milliseconds(10))) {
        if (ctx.stop->is_set()) return;
      }
    };
  }
  testing::FakePlan plan;
  util::Signal release;
};

// The failure comes after the enricher has been paused, so the error path must undo the pause, or
// the enricher would stay idle for good.
TEST(ScanManagerTest, FailingSetUpResumesTheEnricherAndEndsAsError) {
  testing::TempDir dir;
  // A plain file stands where the catalog's parent folder should be, so making that folder fails
  // whatever rights the user has.
  const auto blocker = dir.write("not-a-folder", "x");
  auto state = std::make_shared<ScanState>();
  auto manager = std::make_shared<ScanManager>(state);
  auto enricher = std::make_shared<FakeEnricher>();
  manager->attach_enricher(enricher);

  // The catalog's folder cannot be made: its parent is a file.
  EXPECT_ANY_THROW(manager->start_scan(dir.path().string(), (blocker / "catalog.db").string()));
  EXPECT_EQ(enricher->paused, 1);
  EXPECT_EQ(enricher->resumed, 1);
  const Row snapshot = state->to_json();
  EXPECT_EQ(snapshot["state"], "error");
  EXPECT_EQ(snapshot["error_message"].get<std::string>().rfind("Scan could not start: ", 0), 0u)
      << snapshot.dump();

  // Nothing is left running: the next scan starts.
  HeldScan held;
  held.release.set();
  // The new manager shares the old state, so the start succeeds only if the error left that state
  // ready for another scan.
  auto next = std::make_shared<ScanManager>(state, testing::fake_factory(held.plan));
  EXPECT_GT(next->start_scan(dir.path().string(), (dir / "ok.db").string()), 0);
  next->wait_for_scan_thread();
  EXPECT_EQ(state->state(), "complete");
}

TEST(ScanManagerTest, AStopBeforeThePipelineStartsIsNotLost) {
  testing::TempDir dir;
  HeldScan held;  // holds until stopped: a lost stop would hang this test
  util::Signal stop_sent;
  auto state = std::make_shared<ScanState>();
  // The third argument is called before the pipeline starts and blocks there, which opens the gap
  // between an accepted start and a running pipeline in which the stop must arrive.
  auto manager = std::make_shared<ScanManager>(state, testing::fake_factory(held.plan),
                                               [&stop_sent] { stop_sent.wait(); });
  manager->start_scan(dir.path().string(), (dir / "a.db").string());
  // The stop must come before `stop_sent` is set. The other way round, the pipeline might already
  // be running and the test would no longer cover the gap.
  EXPECT_TRUE(manager->request_stop().stopped);
  stop_sent.set();
  manager->wait_for_scan_thread();
  EXPECT_EQ(state->state(), "stopped");
}

TEST(ScanManagerTest, CompletionReachesTheEnricherAttachedBeforeOrAfter) {
  testing::TempDir dir;
  HeldScan held;
  held.release.set();
  auto state = std::make_shared<ScanState>();
  auto manager = std::make_shared<ScanManager>(state, testing::fake_factory(held.plan));
  manager->start_scan(dir.path().string(), (dir / "a.db").string());
  manager->wait_for_scan_thread();
  // Vision loads after the scan: the completion was kept for it.
  auto late = std::make_shared<FakeEnricher>();
  manager->attach_enricher(late);
  // The kept completion is delivered within `attach_enricher`, so it can be checked without
  // waiting.
  EXPECT_EQ(late->notified, 1);

  manager->start_scan(dir.path().string(), (dir / "a.db").string());
  manager->wait_for_scan_thread();
  // Only the second scan found an enricher to pause and resume, while the count of 2 below adds
  // the kept completion to the new one.
  EXPECT_EQ(late->paused, 1);
  EXPECT_EQ(late->resumed, 1);
  EXPECT_EQ(late->notified, 2);
}

// Runs the real routes over fake stages. The scan holds after its first record, so a test must
// release it, stop it or shut the server down before it waits for the scan thread.
class ScanRoutesTest : public ::testing::Test {
 protected:
  ScanRoutesTest() {
    ServeOptions options;
    options.db_path = (catalog_dir_ / "lumatrove.db").string();
    ServeSeams seams;
    seams.state.scan_stages = testing::fake_factory(held_.plan);
    server_ = std::make_unique<testing::RunningServer>(options, seams);
  }

  std::uint16_t port() const { return server_->port(); }
  // The path is put into the JSON as it is, without escaping, so it must hold no quotes or
  // backslashes.
  std::string scan_body() const { return R"({"path": ")" + folder_.path().string() + R"("})"; }
  // Waits for the thread and not just for the state, which can say "complete" while the thread is
  // still in its last steps.
  void wait_scan() { server_->state().scans().manager().wait_for_scan_thread(); }
  Json status() { return get(port(), "/status").json(); }

  // The catalog has a folder apart from the scanned one, so its files cannot end up in the scan.
  testing::TempDir catalog_dir_;
  testing::TempDir folder_;
  HeldScan held_;
  // Declared last and so destroyed first: the server is gone before the plan and the folders that
  // its scan uses.
  std::unique_ptr<testing::RunningServer> server_;
};

TEST_F(ScanRoutesTest, StatusFollowsAHeldScanAndASecondScanIsRefused) {
  Json idle = status();
  EXPECT_EQ(idle["state"], "idle");
  // The finer counters belong to a scan that runs or has completed; an idle or a stopped state
  // leaves them out.
  EXPECT_FALSE(idle.contains("hashed"));
  EXPECT_EQ(idle["total_files_indexed"], 0);
  EXPECT_EQ(idle["vision_current_model"], "ViT-B-32/openai");
  EXPECT_FALSE(idle.contains("vision_disabled_reason"));

  const testing::HttpReply started = post(port(), "/scan", scan_body());
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"scan_id": 1, "state": "running", "root_path": ")" +
                              folder_.path().string() + R"("})");

  const Json running = status();
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["scan_id"], 1);
  EXPECT_EQ(running["root_path"], folder_.path().string());
  for (const char* key :
       {"hashed", "errored", "skipped", "last_activity_at", "started_at", "elapsed_secs"}) {
    EXPECT_TRUE(running.contains(key)) << key;
  }
  // The scan is held at this point, so an answer shows that it does not keep the server from
  // serving.
  EXPECT_EQ(get(port(), "/health").status, 200);

  const testing::HttpReply second = post(port(), "/scan", scan_body());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json()["error"], "A scan is already running.");

  // The fake plan has three paths, which is where each 3 below comes from.
  held_.release.set();
  wait_scan();
  const Json done = status();
  EXPECT_EQ(done["state"], "complete");
  EXPECT_EQ(done["discovered"], 3);
  EXPECT_EQ(done["extracted"], 3);
  EXPECT_EQ(done["hashed"], 3);
  EXPECT_EQ(done["total_files_indexed"], 3);
}

TEST_F(ScanRoutesTest, StopEndsTheScanStopped) {
  // Stopping with nothing to stop is answered with a reason in the body.
  EXPECT_EQ(post(port(), "/scan/stop").body,
            R"({"stopped": false, "reason": "No scan is currently running."})");
  ASSERT_EQ(post(port(), "/scan", scan_body()).status, 200);
  EXPECT_EQ(post(port(), "/scan/stop").body, R"({"stopped": true})");
  // `release` is never set in this test, so the wait ends only if the stop reaches the held stage.
  wait_scan();
  const Json stopped = status();
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_TRUE(stopped["error_message"].is_null());
  EXPECT_FALSE(stopped.contains("hashed"));
}

TEST_F(ScanRoutesTest, ShutdownDuringAScanStopsItAndRecordsItInterrupted) {
  ASSERT_EQ(post(port(), "/scan", scan_body()).status, 200);
  // The shutdown body must carry the instance token, which the health route gives out.
  const std::string token = get(port(), "/health").json()["instance"];
  ASSERT_EQ(post(port(), "/shutdown", R"({"token": ")" + token + R"("})").status, 200);
  // The catalog is opened below only after the server has returned, so the scan's final status has
  // been written by then.
  server_->wait_returned();
  EXPECT_NE(server_->output().find("[shutdown] workers: scan=stopped"), std::string::npos)
      << server_->output();
  db::Connection conn = db::open_db(catalog_dir_ / "lumatrove.db");
  EXPECT_EQ(conn.scalar("SELECT status FROM scans WHERE id = 1"), "interrupted");
}

// An empty body, an object without the key and a value that is no object each get their own
// message, so a caller can tell them apart.
TEST_F(ScanRoutesTest, BadRequestsAreRefusedWithTheirReason) {
  const auto file = folder_.write("file.txt", "x");
  const std::string missing = (folder_ / "missing").string();
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"", 400, "Request body is required."},
      {"{}", 400, "'path' key is required."},
      {"[1]", 400, "Request body must be a JSON object."},
      {R"({"path": ")" + missing + R"("})", 400, "Path does not exist: " + missing},
      {R"({"path": ")" + file.string() + R"("})", 400, "Path is not a directory: " + file.string()},
  };
  for (const auto& [body, code, message] : cases) {
    SCOPED_TRACE(body);
    const testing::HttpReply reply = post(port(), "/scan", body);
    EXPECT_EQ(reply.status, code);
    EXPECT_EQ(reply.json()["error"], message);
  }
  const testing::HttpReply bad_json = post(port(), "/scan", "{nope");
  EXPECT_EQ(bad_json.status, 400);
  EXPECT_EQ(bad_json.json()["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);
  // None of the refused requests may leave a scan started or the state changed.
  EXPECT_EQ(status()["state"], "idle");
}

// Uses the real stages, because leaving out the catalog is up to the walk through the folder,
// which the fake plan replaces.
TEST(ScanRoutesRealTest, CatalogInsideTheScannedFolderIsNotCatalogued) {
  testing::TempDir folder;
  folder.write("a.txt", "alpha");
  folder.write("sub/b.txt", "beta");
  ServeOptions options;
  options.db_path = (folder / "lumatrove.db").string();
  testing::RunningServer server(options);
  ASSERT_EQ(post(server.port(), "/scan", R"({"path": ")" + folder.path().string() + R"("})").status,
            200);
  server.state().scans().manager().wait_for_scan_thread();
  const Json done = get(server.port(), "/status").json();
  EXPECT_EQ(done["state"], "complete") << done.dump();
  EXPECT_EQ(done["total_files_indexed"], 2);
  db::Connection conn = db::open_db(folder / "lumatrove.db");
  // The pattern also covers the files SQLite keeps beside the catalog, whose names add a suffix
  // such as -wal or -shm.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE filename LIKE 'lumatrove.db%'"), 0);
}

// The state says "complete" before the scan thread has ended. A start in that interval must wait
// for the thread, not throw as it would for a scan still running.
TEST(ScanManagerTest, AScanAskedForWhileTheLastOneEndsWaitsForItsTailInsteadOfBeingRefused) {
  testing::TempDir dir;
  HeldScan held;
  held.release.set();
  auto state = std::make_shared<ScanState>();
  auto manager = std::make_shared<ScanManager>(state, testing::fake_factory(held.plan));
  auto enricher = std::make_shared<FakeEnricher>();
  enricher->hold_notify = true;
  manager->attach_enricher(enricher);
  manager->start_scan(dir.path().string(), (dir / "a.db").string());
  ASSERT_TRUE(enricher->in_notify.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(state->state(), "complete");  // what the page sees before it asks again

  // The tail ends only once the new scan waits for it.
  bool waited = false;
  // The callback runs inside `start_scan` once it finds the old thread still busy. `hold_notify`
  // is cleared before the release so that the second scan's notification does not stop there too.
  manager->on_waiting_for_tail([&] {
    waited = true;
    enricher->hold_notify = false;
    enricher->release_notify.set();
  });
  std::int64_t second = 0;
  EXPECT_NO_THROW(second = manager->start_scan(dir.path().string(), (dir / "a.db").string()));
  EXPECT_GT(second, 0);
  EXPECT_TRUE(waited);
  // If the callback never ran, the first scan's thread is still held, and without this release the
  // wait below would hang instead of letting the test report its failure.
  if (!waited) enricher->release_notify.set();
  manager->wait_for_scan_thread();
  EXPECT_EQ(state->state(), "complete");
  EXPECT_EQ(enricher->notified, 2);
}

}  // namespace
}  // namespace lumatrove::server
