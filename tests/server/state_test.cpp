// The health document from the catalog's start-up outcome, vision and setup mode; stop_work's
// report; shutdown by token.
#include "lumatrove/server/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "lumatrove/util/errors.h"
#include "tests/server/server_harness.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::server {
namespace {

using testing::get;
using testing::post;

// Checks the server state in two ways. Some tests build it directly through make_state, with no
// port, and call load_vision_provider, health_payload and stop_work in an order of their own; the
// others run a server, read its HTTP replies and look at its console text only after stop() or
// wait_returned(). Seams replace the model download, the provider and the enricher, so each load
// outcome can be forced and its calls counted. States built by make_state share one static output
// stream, which outlives them.
std::shared_ptr<LumatroveServer> make_state(ServerOptions options, ServerSeams seams = {}) {
  static std::ostringstream sink;
  return std::make_shared<LumatroveServer>(std::move(options), std::make_shared<Console>(sink),
                                           std::move(seams));
}

TEST(HealthTest, StartUpOutcomeOfTheCatalog) {
  struct Case {
    std::string name;
    // Runs inside the case's own temporary folder, so a file or folder laid out for one case is
    // never seen by the next.
    std::function<std::string(const testing::TempDir&)> prepare;  // returns the catalog path
    std::string status;
    // Also the value expected of schema_ready, and the switch for the error field: false means
    // that an error text must be there.
    Json connected;
    std::string warning_prefix;  // empty: no warning
    // Looked for in the console text after the stop. The zero-byte case needs it most: its health
    // document carries no warning, so the banner is the one sign of the empty file that is
    // checked.
    std::string banner;
  };
  const std::vector<Case> cases = {
      {"missing", [](const testing::TempDir& d) { return (d / "new.db").string(); },
       "ready_with_warnings", true, "database did not exist and was created empty",
       "database file does not exist"},
      {"zero bytes", [](const testing::TempDir& d) { return d.write("empty.db", "").string(); },
       "ready", true, "", "database file is ZERO BYTES"},
      {"a folder",
       [](const testing::TempDir& d) {
         // A folder at the catalog's path exists but cannot be opened as a database. The server
         // must still start and answer /health, with connected false and a warning.
         std::filesystem::create_directories(d / "folder.db");
         return (d / "folder.db").string();
       },
       "ready_with_warnings", false, "database could not be opened: ", "[database] path: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ServeOptions options;
    options.db_path = c.prepare(dir);
    testing::RunningServer server(options);
    const Json health = get(server.port(), "/health").json();
    EXPECT_EQ(health["schema"], "lumatrove.health/1");
    EXPECT_EQ(health["status"], c.status);
    EXPECT_EQ(health["database"]["connected"], c.connected);
    EXPECT_EQ(health["database"]["schema_ready"], c.connected);
    // One check for both directions: a catalog that opened must not carry an error string, and one
    // that did not must carry one.
    EXPECT_EQ(health["database"]["error"].is_string(), c.connected == false);
    if (c.warning_prefix.empty()) {
      EXPECT_TRUE(health["warnings"].empty()) << health.dump();
    } else {
      // Fatal on a mismatch, because the next line indexes the first warning.
      ASSERT_EQ(health["warnings"].size(), 1u);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The rest of the text is left open, such as the reason that follows "database could not be
      // opened: ".
      EXPECT_EQ(health["warnings"][0].get<std::string>().rfind(c.warning_prefix, 0), 0u);
    }
    // The shutdown report is printed as the server ends, so the output is read after this call.
    server.stop();
    EXPECT_NE(server.output().find(c.banner), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("[shutdown] workers: none running"), std::string::npos);
  }
}

TEST(HealthTest, SetupModeOpensNoCatalogAndRefusesStatus) {
  testing::TempDir dir;
  ServeOptions options;
  options.db_path = (dir / "suggested.db").string();
  options.setup_mode = true;
  testing::RunningServer server(options);
  const Json health = get(server.port(), "/health").json();
  EXPECT_EQ(health["status"], "ready");
  EXPECT_EQ(health["setup_required"], true);
  // Null means that opening was never tried, unlike the false reported for a path that could not
  // be opened.
  EXPECT_TRUE(health["database"]["connected"].is_null());
  EXPECT_EQ(health["database"]["exists"], false);
  EXPECT_EQ(get(server.port(), "/status").status, 409);
  server.stop();
  // Opening a missing catalog creates it, as the "missing" case above shows, so the file's absence
  // proves that setup mode left the suggested path alone.
  EXPECT_FALSE(std::filesystem::exists(dir / "suggested.db"));
  EXPECT_EQ(server.output().find("[database]"), std::string::npos);
  EXPECT_NE(server.output().find("[setup] first-run setup mode: no catalog opened yet"),
            std::string::npos);
}

TEST(HealthTest, VisionOffWithAReasonAndVisionThatFailsToLoad) {
  ServerOptions off;
  off.vision_disabled_reason = "turned off in settings";
  Json vision = make_state(off)->health_payload()["vision"];
  // Compares the serialised text, so the order of the keys and the spacing are fixed along with
  // the values.
  EXPECT_EQ(util::dumps(vision), R"({"enabled": false, "state": "disabled", "error": null, )"
                                 R"("disabled_reason": "turned off in settings"})");

  ServerOptions on;
  on.enable_vision = true;
  auto state = make_state(on);
  // Asking for vision puts the state at "loading" before any load has run. The test makes the load
  // call itself, so it can look at the document on both sides of it.
  EXPECT_EQ(state->health_payload()["vision"]["state"], "loading");
  state->vision().load_vision_provider();  // this build has no model
  const Row health = state->health_payload();
  EXPECT_EQ(health["status"], "ready_with_warnings");
  EXPECT_EQ(health["vision"]["state"], "failed");
  // Only the prefix is fixed; the provider's own message follows it.
  EXPECT_EQ(health["vision"]["error"].get<std::string>().rfind("Provider load failed: ", 0), 0u);
  EXPECT_TRUE(health["vision"]["disabled_reason"].is_null());
  const Row capability = state->vision().vision_capability();
  EXPECT_EQ(capability["state"], "model_unavailable");
  // A failed load does not turn vision off: enabled still says that the user asked for it, and
  // state says why it cannot be used.
  EXPECT_EQ(capability["enabled"], true);

  ServerSeams missing;
  // The return type is spelled out because the body only throws. Left to deduction it would be
  // void, and the lambda would not fit the seam.
  missing.vision_provider = []() -> std::shared_ptr<VisionProvider> {
    throw VisionLibraryMissing("libtorch", "apt-get install libtorch-dev");
  };
  auto without_library = make_state(on, missing);
  without_library->vision().load_vision_provider();
  // Both constructor arguments reach the message: the library's name opens it and the install
  // command ends it. The general "Provider load failed: " prefix is not put in front.
  EXPECT_EQ(without_library->vision().vision_load_error(),
            "libtorch is not installed; vision was requested via --enable-vision but cannot "
            "start. Install it with: apt-get install libtorch-dev");

  // Copied from the options that ask for vision, so the false below can come only from safe mode.
  ServerOptions safe = on;
  safe.safe_mode = true;
  EXPECT_EQ(make_state(safe)->health_payload()["vision"]["enabled"], false);
}

// The model's files are fetched before the provider is built only when the user asked for
// vision; a failed download is the load's outcome, with its own explanation, and no provider is
// built.
TEST(VisionLoadTest, FetchesTheModelOnlyWhenAskedAndReportsAFailedDownload) {
  struct Case {
    std::string name;
    bool allow_download;
    bool fetch_fails;
    // Expected calls of the fetch and provider seams. As every case ends in "failed", these two
    // counts are what tell the paths apart: 0 and 1 without a download, 1 and 1 after a good one,
    // 1 and 0 after a refused one.
    int fetches;
    int builds;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"found available, not asked", false, false, 0, 1, "failed"},
      {"asked, fetched", true, false, 1, 1, "failed"},
      {"asked, download refused", true, true, 1, 0, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured by reference in the seams. They are declared before the state that holds those
    // seams, so they outlive it.
    int fetches = 0, builds = 0;
    // Keeps the address of the flag handed to the fetch, so the test can read it once the fetch is
    // over. It is read only while the state is still alive.
    const std::atomic<bool>* cancel_seen = nullptr;
    ServerSeams seams;
    seams.fetch_vision_model = [&](const std::atomic<bool>* cancel) {
      ++fetches;
      cancel_seen = cancel;
      if (c.fetch_fails) throw vision::VisionDownloadError("the weights' digest did not match");
      return vision::DownloadPlan{};
    };
    seams.vision_provider = [&]() -> std::shared_ptr<VisionProvider> {
      ++builds;
      // Throws even when the download succeeds, which is why the second case still ends in
      // "failed" with one build counted.
      throw RuntimeError("no model in this test");
    };
    ServerOptions options;
    options.enable_vision = true;
    options.allow_vision_download = c.allow_download;
    auto state = make_state(options, seams);
    state->vision().load_vision_provider();
    EXPECT_EQ(fetches, c.fetches);
    EXPECT_EQ(builds, c.builds);
    EXPECT_EQ(state->vision().vision_load_state(), c.state);
    if (c.fetch_fails) {
      EXPECT_EQ(state->vision().vision_load_error(),
                "Model download failed: the weights' digest did not match");
      // Fatal when null, since the lines below dereference the pointer.
      ASSERT_NE(cancel_seen, nullptr);
      // Read before stop_work as well as after it, so the change to true can be put down to
      // stop_work and not to the failed download.
      EXPECT_FALSE(cancel_seen->load());
      state->stop_work(0);
      EXPECT_TRUE(cancel_seen->load());  // shut-down stops a download under way
    }
  }
  // Safe mode never downloads, whatever was asked.
  int fetches = 0;
  ServerSeams seams;
  seams.fetch_vision_model = [&](const std::atomic<bool>*) {
    ++fetches;
    return vision::DownloadPlan{};
  };
  ServerOptions safe;
  safe.enable_vision = true;
  safe.allow_vision_download = true;
  safe.safe_mode = true;
  // Both vision options are on and the seam would succeed, so a count of zero shows that safe mode
  // overrides the request.
  make_state(safe, seams)->vision().load_vision_provider();
  EXPECT_EQ(fetches, 0);
}

// The first warnings win: of "warning 0" to "warning 24", index 19 holds "warning 19" and the last
// five are dropped. The exact index also shows that this state adds no start-up warning of its
// own.
TEST(HealthTest, OnlyTheFirstTwentyWarningsAreListed) {
  auto state = make_state({});
  for (int i = 0; i < 25; ++i) {
    state->instance().add_startup_warning("warning " + std::to_string(i));
  }
  const Row health = state->health_payload();
  ASSERT_EQ(health["warnings"].size(), 20u);
  EXPECT_EQ(health["warnings"][19], "warning 19");
}

// A worker with no thread behind it: a flag says whether it is alive, and a constructor argument
// decides whether a stop request clears that flag. This gives both a worker that obeys and one
// that ignores the request, without any real waiting.
class FakeJobs : public util::CatalogJobs {
 public:
  explicit FakeJobs(bool alive, bool ends_when_asked) : alive_(alive), ends_(ends_when_asked) {}
  void request_stop() override {
    ++stop_requests;
    if (ends_) alive_ = false;
  }
  bool thread_alive() const override { return alive_; }
  // Answers at once, whatever time it is given: true when the worker has ended, false when it is
  // still alive.
  bool join_for(std::chrono::milliseconds) override { return !alive_; }
  void retarget(const std::filesystem::path&) override {}
  // Public so that the test can check that stop_work asks exactly once.
  std::atomic<int> stop_requests{0};

 private:
  std::atomic<bool> alive_;
  bool ends_;
};

TEST(StopWorkTest, ReportsWorkersThatWereAliveAndDoesNotWaitForOnesThatIgnoreTheRequest) {
  auto state = make_state({});
  // With no workers attached, the report has no entries.
  EXPECT_TRUE(state->stop_work().empty());
  auto previews = std::make_shared<FakeJobs>(true, false);
  auto faces = std::make_shared<FakeJobs>(true, true);
  state->previews().set_preview_jobs(previews);
  state->previews().set_face_scans(faces);
  // A negative time-out must be accepted and must not block. Both workers are still asked to stop:
  // faces clears its flag and is reported as stopped, while previews stays alive and is reported
  // as still running.
  const auto report = state->stop_work(-5.0);
  EXPECT_EQ(report, (std::map<std::string, std::string>{{"previews", "still-running"},
                                                        {"faces", "stopped"}}));
  EXPECT_EQ(previews->stop_requests, 1);
  // The report is a sorted map, so faces comes before previews although previews was attached
  // first.
  EXPECT_EQ(shutdown_report_line(report),
            "[shutdown] workers: faces=stopped, previews=still-running");
  // A worker that is attached but already dead is left out of the report just like one that is not
  // attached, so the report is empty again.
  state->previews().set_face_scans(std::make_shared<FakeJobs>(false, true));
  state->previews().set_preview_jobs(nullptr);
  EXPECT_TRUE(state->stop_work().empty());
}

TEST(ShutdownTest, OnlyTheInstanceTokenStopsTheServer) {
  testing::TempDir dir;
  ServeOptions options;
  options.db_path = (dir / "c.db").string();
  options.instance_token = "launcher-token";
  testing::RunningServer server(options);
  EXPECT_EQ(get(server.port(), "/health").json()["instance"], "launcher-token");
  // No body, text that is not JSON, a missing token, an empty one, one that differs only in the
  // case of its last letter, and a number. Each gets the same status and message, so the reply
  // does not tell what was wrong.
  for (const std::string body : {"", "not json", "{}", R"({"token": ""})",
                                 R"({"token": "launcher-tokeN"})", R"({"token": 7})"}) {
    SCOPED_TRACE(body);
    const testing::HttpReply refused = post(server.port(), "/shutdown", body);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()["error"], "invalid shutdown token");
  }
  // The refused requests must leave the server running.
  EXPECT_EQ(get(server.port(), "/health").status, 200);
  const testing::HttpReply accepted =
      post(server.port(), "/shutdown", R"({"token": "launcher-token"})");
  EXPECT_EQ(accepted.body, R"({"ok": true, "stopping": true})");
  // Waits for the server to return by itself. Calling stop() here would hide a shutdown request
  // that had no effect.
  server.wait_returned();
  EXPECT_NE(server.output().find("[shutdown] workers: none running"), std::string::npos);
}

TEST(ShutdownTest, WithoutAGivenTokenTheServerMakesARandomOne) {
  const std::string a = random_instance_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // This digit is fixed, so the token is not random in all of its 32 places.
  EXPECT_EQ(a[12], '4');
  // A second call must give another value, which rules out a token computed once and kept.
  EXPECT_NE(a, random_instance_token());
}

}  // namespace
}  // namespace lumatrove::server

namespace lumatrove::server {
namespace {

// Loads without a model file: the embeddings are empty, and only the fixed name and dimension
// describe it. The name comes back as current_model in the capability.
class StubProvider : public VisionProvider {
 public:
  vision::EmbeddingBlob embed_image(const std::filesystem::path&) override { return {}; }
  vision::EmbeddingBlob embed_text(const std::string&) override { return {}; }
  std::string model_name() const override { return "ViT-B-32/openai"; }
  int embedding_dimension() const override { return 512; }
};

// Reports a fixed "running" status and counts scan notices, but has no live thread, so stopping it
// needs no wait.
class WorkingEnricher : public util::BackgroundEnricher {
 public:
  void pause() override {}
  void resume() override {}
  void notify_scan_complete() override { ++notified; }
  Row status() override {
    return util::parse_json(R"({"running": true, "working": true, "paused": false, )"
                            R"("total_embedded": 5})");
  }
  void request_stop() override {}
  bool thread_alive() const override { return false; }
  bool join_for(std::chrono::milliseconds) override { return true; }
  std::atomic<int> notified{0};
};

TEST(VisionLoadTest, LoadedProviderStartsTheEnricherAndHandsItTheScanManager) {
  auto enricher = std::make_shared<WorkingEnricher>();
  ServerSeams seams;
  seams.vision_provider = [] { return std::make_shared<StubProvider>(); };
  // Returns the enricher made above instead of a new one, so the test can compare pointers and
  // read its counter.
  seams.make_enricher = [enricher](const std::string&, std::shared_ptr<VisionProvider>) {
    return enricher;
  };
  ServerOptions on;
  on.enable_vision = true;
  auto state = make_state(on, seams);
  // Announced before any enricher exists. The count of exactly one below shows that the notice is
  // kept until the load attaches the enricher, and is then delivered once.
  state->scans().manager().announce_scan_complete();  // a scan ended while the model loaded
  state->vision().load_vision_provider();
  const Row health = state->health_payload();
  EXPECT_EQ(health["status"], "ready");
  EXPECT_EQ(health["vision"]["state"], "ready");
  EXPECT_EQ(state->vision().bg_enricher(), enricher);
  EXPECT_EQ(enricher->notified, 1);
  const Row capability = state->vision().vision_capability();
  EXPECT_EQ(capability["state"], "ready");
  EXPECT_EQ(capability["current_model"], "ViT-B-32/openai");
  // Taken from the enricher's own status(), whose fixed values show up here unchanged.
  EXPECT_EQ(capability["enrichment"]["running"], true);
  EXPECT_EQ(capability["enrichment"]["total_embedded"], 5);
}

}  // namespace
}  // namespace lumatrove::server

namespace lumatrove::server {
namespace {

TEST(ServeTest, SafeModeOpensTheCatalogButStartsNoPresenceDetection) {
  testing::TempDir dir;
  ServeOptions options;
  options.db_path = (dir / "c.db").string();
  options.safe_mode = true;
  // Asked for on purpose, so that the false below shows safe mode winning over it.
  options.enable_vision = true;
  testing::RunningServer server(options);
  const Json health = testing::get(server.port(), "/health").json();
  EXPECT_EQ(health["safe_mode"], true);
  EXPECT_EQ(health["vision"]["enabled"], false);
  EXPECT_EQ(health["database"]["connected"], true);
  server.stop();
  const std::string out = server.output();
  EXPECT_NE(out.find("[safe-mode] optional components disabled (no vision, no presence "
                     "detection)"),
            std::string::npos);
  EXPECT_EQ(out.find("[presence]"), std::string::npos);
}

TEST(ServeTest, AnInterruptEndsServingWithTheShutdownReport) {
  testing::TempDir dir;
  ServeOptions options;
  options.db_path = (dir / "c.db").string();
  options.safe_mode = true;
  // Turns on signal handling in the harness for this test. The server runs in the test's own
  // process, so an unhandled SIGINT would end the whole test program.
  testing::RunningServer server(options, {}, /*signals=*/true);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  server.wait_returned();
  EXPECT_NE(server.output().find("[shutdown] workers: none running"), std::string::npos);
}

}  // namespace
}  // namespace lumatrove::server

namespace lumatrove::server {
namespace {

TEST(ServeTest, OnlySlashServesThePageReadAfreshEachTime) {
  testing::TempDir dir;
  // The returned path is given to the server as its page and is used again below to remove the
  // file.
  const auto page = dir.write("ui/index.html", "<p>one</p>");
  ServeOptions options;
  options.db_path = (dir / "c.db").string();
  options.safe_mode = true;
  ServeSeams seams;
  seams.page = page;
  testing::RunningServer server(options, seams);
  testing::HttpReply reply = testing::get(server.port(), "/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(reply.body, "<p>one</p>");
  // Rewritten while the server runs: the next request must show the new text, so the page cannot
  // be held in memory from the first one.
  dir.write("ui/index.html", "<p>two</p>");
  EXPECT_EQ(testing::get(server.port(), "/").body, "<p>two</p>");
  // The file's own name is not a route; the page is reached by the bare slash alone.
  EXPECT_EQ(testing::get(server.port(), "/index.html").status, 404);
  // A page that disappears while the server runs is an error of the server, so the reply is a 500
  // with a JSON message and not a 404.
  std::filesystem::remove(page);
  const testing::HttpReply missing = testing::get(server.port(), "/");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json()["error"], "UI not found");
}

}  // namespace
}  // namespace lumatrove::server
