// The vision enrichment and enrichment queue routes: every answer they give, the read-only
// catalog they need, and the server's vision wiring behind them.
#include "lumatrove/server/routes/enrichment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lumatrove/db/vision_queries.h"
#include "lumatrove/enrichment/background.h"
#include "tests/enrichment/enrichment_fixture.h"
#include "tests/server/routed.h"
#include "tests/support/wait.h"
#include "tests/server/server_harness.h"

namespace lumatrove::server {
namespace {
namespace fs = std::filesystem;

using testing::add_bulk_files;
using testing::add_progress;
using testing::add_session;
using testing::CatalogFixture;

constexpr const char* kModel = "test-model";

class StubProvider : public VisionProvider {
 public:
  // Gives every image the same vector of length one without opening the path. Its two values must
  // agree with the dimension reported below.
  vision::EmbeddingBlob embed_image(const fs::path&) override {
    const std::vector<float> unit = {1.0f, 0.0f};
    return vision::encode_embedding(unit);
  }
  vision::EmbeddingBlob embed_text(const std::string&) override { return {}; }
  std::string model_name() const override { return kModel; }
  int embedding_dimension() const override { return 2; }
};

// A worker whose answers the test sets.
class ScriptedEnricher : public util::BackgroundEnricher {
 public:
  void pause() override {}
  void resume() override {}
  void notify_scan_complete() override {}
  Row status() override { return Row::object(); }
  // An empty value means that the count is unknown, which the start route treats differently from
  // zero.
  std::optional<std::int64_t> pending_work_count() override { return pending; }
  // Counts the call before answering, so a test can tell a request that was never made from one
  // that was turned down.
  bool request_missing_run() override {
    ++requests;
    return woken;
  }
  void request_stop() override {}
  // Stays false even in the cases where a start succeeds, so the start answer follows what the
  // wake-up request returned and not this value.
  bool thread_alive() const override { return false; }
  // Reports a finished worker at once, so shutting the server down has no thread to wait for.
  bool join_for(std::chrono::milliseconds) override { return true; }

  std::optional<std::int64_t> pending;
  bool woken = true;
  int requests = 0;
};

// Components and weights present, so vision that is not asked for reads "disabled".
VisionProbes everything_present() {
  VisionProbes probes;
  probes.find_spec = [](const std::string&) { return true; };
  probes.model_cached_fn = [] { return true; };
  return probes;
}

class EnrichmentRoutes : public ::testing::Test {
 protected:
  // A server whose vision is off, or on and loaded with the scripted worker.
  void make(bool vision_ready, const std::string& db_path = "") {
    ServerOptions options;
    // Tests of broken storage pass their own file; the others get the fixture's catalog.
    options.db_path = db_path.empty() ? fx.db_path().string() : db_path;
    options.enable_vision = vision_ready;
    ServerSeams seams;
    seams.vision_probes = everything_present();
    seams.vision_provider = [] { return std::make_shared<StubProvider>(); };
    // Hands out the worker that the fixture also holds, so a test can change its answers after the
    // server has been built.
    seams.make_enricher = [this](const std::string&, std::shared_ptr<VisionProvider>) {
      return worker;
    };
    srv = std::make_shared<LumatroveServer>(options, std::make_shared<Console>(out), seams);
    // Loads on the calling thread, so the capability is settled before the first request and no
    // test has to wait for it.
    if (vision_ready) srv->vision().load_vision_provider();
  }
  // Records a status mismatch without stopping and still parses the body, so callers can check
  // both in one expression.
  static Json body_of(const Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    return util::parse_json(r.body);
  }
  Response queue(std::map<std::string, std::string> query) {
    return testing::routed(*srv, Request{"GET", "/enrichment/queue", query, {}, ""});
  }
  Response vision_status() {
    return testing::routed(*srv, Request{"GET", "/enrichment/vision/status", {}, {}, ""});
  }
  // Skips the route table and passes the vision state straight to the handler. The served test at
  // the end covers the routed path.
  Response start() { return handle_vision_enrichment_start(srv->vision()); }

  // The server is declared last and so is destroyed first, while the catalog, the output stream
  // and the worker still exist.
  CatalogFixture fx;
  std::ostringstream out;
  std::shared_ptr<ScriptedEnricher> worker = std::make_shared<ScriptedEnricher>();
  std::shared_ptr<LumatroveServer> srv;
};

TEST_F(EnrichmentRoutes, VisionStatusCarriesTheCapabilityAndTheVisionQueue) {
  const auto images = add_bulk_files(fx, 4, ".jpg");
  add_bulk_files(fx, 2, ".psd");  // outside the vision scope
  const std::int64_t session = add_session(fx.conn(), "vision", "2026-01-01T00:00:00Z", "complete");
  // Of the four images one succeeds, one fails and two stay untouched. That gives 2 pending, and 3
  // for the next attempt, because the failed image is tried again along with the pending ones.
  add_progress(fx.conn(), images[0], "vision", "success", session);
  add_progress(fx.conn(), images[1], "vision", "failed", session);
  make(true);

  const Json body = body_of(vision_status(), 200);
  // The key order is part of the check: the JSON object keeps insertion order, and ok has to come
  // first.
  EXPECT_EQ(body.begin().key(), "ok");
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["capability"]["schema"], "lumatrove.vision-capability/1");
  EXPECT_EQ(body["capability"]["state"], "ready");
  EXPECT_EQ(body["capability"]["current_model"], kModel);
  const Json& q = body["queue"];
  EXPECT_EQ(q["enricher_name"], "vision");
  EXPECT_EQ(q["eligible"], 4);
  EXPECT_EQ(q["pending"], 2);
  EXPECT_EQ(q["complete"], 1);
  EXPECT_EQ(q["failed"], 1);
  EXPECT_EQ(q["attempt_next"], 3);
}

TEST_F(EnrichmentRoutes, WithoutTheCatalogFileTheReadingRoutesAnswer503AndCreateNothing) {
  make(false);
  // The file is removed after the server is built, so the requests themselves meet the missing
  // catalog.
  fs::remove(fx.db_path());
  const std::string message = "catalog database not found: " + fx.db_path().string();
  EXPECT_EQ(body_of(vision_status(), 503)["error"],
            message);
  const Json refused = body_of(queue({{"enricher", "vision"}}), 503);
  EXPECT_EQ(refused["error"], message);
  EXPECT_EQ(refused["ok"], false);
  // Opening a missing database for writing could leave a new empty file behind. A reading route
  // must not do that.
  EXPECT_FALSE(fs::exists(fx.db_path()));
}

TEST_F(EnrichmentRoutes, StorageErrorsAnswer503ExceptTheVisionQueueWhichTurnsNull) {
  const fs::path text = fx.dir() / "notes.db";
  std::ofstream(text) << "not a database at all, just some text written here";
  make(false, text.string());
  // Searching backwards from position 0 matches only at the start, so a result of 0 means the text
  // begins with this prefix. The rest comes from the database library and is left unpinned.
  EXPECT_EQ(body_of(queue({{"enricher", "vision"}}), 503)["error"].get<std::string>().rfind(
                "cannot open catalog read-only: ", 0),
            0u);

  // A database without the catalog's tables.
  const fs::path bare = fx.dir() / "bare.db";
  {
    // The inner block closes this connection before the server opens the file. The file is a valid
    // database, so the failure moves from opening it to reading the queue, which has its own
    // message.
    db::Connection conn = db::open_db(bare);
    conn.execute("CREATE TABLE t (x)");
    conn.commit();
  }
  make(false, bare.string());
  const Json refused = body_of(queue({{"enricher", "vision"}}), 503);
  EXPECT_EQ(refused["error"].get<std::string>().rfind("cannot read enrichment queue: ", 0), 0u)
      << refused["error"];
  // The status route still has a capability to report, so a queue that cannot be read becomes null
  // in a successful answer. A catalog file that is missing altogether gives 503 instead.
  const Json status = body_of(vision_status(), 200);
  EXPECT_EQ(status["queue"], nullptr);
  EXPECT_EQ(status["capability"]["state"], "disabled");
}

TEST_F(EnrichmentRoutes, QueueParametersAreChecked) {
  make(false);
  // A blank enricher counts as missing. The two bad limits differ in wording: text that is not a
  // number is quoted, while a number below zero is shown bare.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{},
       "missing required query parameter \"enricher\" (e.g. /enrichment/queue?enricher=vision)"},
      {{{"enricher", "  "}},
       "missing required query parameter \"enricher\" (e.g. /enrichment/queue?enricher=vision)"},
      {{{"enricher", "vision"}, {"state", "done"}},
       "invalid \"state\" 'done'; must be one of: pending, complete, failed, skipped, ineligible, "
       "missing_source, other"},
      {{{"enricher", "vision"}, {"limit", "ten"}},
       "invalid \"limit\" 'ten'; must be a non-negative integer"},
      {{{"enricher", "vision"}, {"limit", "-3"}},
       "\"limit\" must be a non-negative integer, got -3"},
  };
  for (const auto& [query, message] : cases) {
    SCOPED_TRACE(message);
    const Json body = body_of(queue(query), 400);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["error"], message);
  }
}

TEST_F(EnrichmentRoutes, QueueCountsAndListingsFollowStateAndLimit) {
  // The 120 images exceed the 100 rows a listing returns by default, so the cut-off is visible.
  // The three .psd files must not appear in the vision totals.
  const auto images = add_bulk_files(fx, 120, ".jpg");
  add_bulk_files(fx, 3, ".psd");
  const std::int64_t session = add_session(fx.conn(), "vision", "2026-01-01T00:00:00Z", "complete");
  add_progress(fx.conn(), images[0], "vision", "success", session);
  add_progress(fx.conn(), images[1], "vision", "missing_source", session);
  // A status the queue does not know must still be counted, under other, so that the counts add up
  // to the total: 117 + 1 + 1 + 1 = 120.
  add_progress(fx.conn(), images[2], "vision", "odd", session);
  make(false);

  // Spaces around the name are trimmed. Without a state only counts are given: no rows, a null
  // state and a limit of 0.
  const Json counts_only = body_of(queue({{"enricher", " vision "}}), 200);
  // Comparing the serialized text fixes the order of the keys as well as their values.
  EXPECT_EQ(util::dumps(counts_only["counts"]),
            R"({"pending": 117, "complete": 1, "failed": 0, "skipped": 0, "missing_source": 1, )"
            R"("ineligible": 0, "other": 1, "total": 120, "attempt_next": 118})");
  EXPECT_EQ(counts_only["enricher"], "vision");
  EXPECT_EQ(counts_only["state"], nullptr);
  EXPECT_EQ(counts_only["limit"], 0);
  EXPECT_EQ(counts_only["rows"], Json::array());

  // Each entry is the limit sent, the rows expected and the limit echoed. A blank limit and 0 both
  // mean the default of 100 once a state is given.
  const std::vector<std::tuple<std::string, std::size_t, std::int64_t>> listings = {
      {"", 100, 100}, {"5", 5, 5}, {"0", 100, 100}};
  for (const auto& [limit, rows, echoed] : listings) {
    SCOPED_TRACE("limit=" + limit);
    const Json pending =
        body_of(queue({{"enricher", "vision"}, {"state", "pending"}, {"limit", limit}}), 200);
    EXPECT_EQ(pending["state"], "pending");
    EXPECT_EQ(pending["limit"], echoed);
    ASSERT_EQ(pending["rows"].size(), rows);
    // The first three images have progress rows, so the fourth is the first one still pending.
    EXPECT_EQ(pending["rows"][0]["file_id"], images[3]);
    EXPECT_EQ(pending["rows"][0]["status"], "pending");
    EXPECT_TRUE(pending["rows"][0]["path"].is_string());
  }

  // Another enricher has no extension scope and keeps the name's case.
  const Json other = body_of(queue({{"enricher", "Location"}, {"state", "complete"}}), 200);
  EXPECT_EQ(other["enricher"], "Location");
  // Without an extension scope the .psd files count too, 120 + 3 = 123. The progress rows belong
  // to vision, so for this enricher every file is pending and the complete listing is empty.
  EXPECT_EQ(other["counts"]["total"], 123);
  EXPECT_EQ(other["counts"]["pending"], 123);
  EXPECT_EQ(other["rows"], Json::array());
}

TEST_F(EnrichmentRoutes, StartIsRefusedUnlessVisionIsReady) {
  make(false);
  const Json body = body_of(start(), 409);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "Vision is not ready, so embeddings cannot be generated right now.");
  EXPECT_EQ(body["capability"]["state"], "disabled");
  // The refusal comes from the capability alone, before the worker is asked for anything.
  EXPECT_EQ(worker->requests, 0);
}

TEST_F(EnrichmentRoutes, StartAnswersFollowThePendingCountAndTheWorker) {
  struct Case {
    std::optional<std::int64_t> pending;
    bool woken;
    int status;
    std::string text;  // error or message
  };
  // Zero pending is refused even though the worker would accept. One image gets the singular
  // wording, and an unknown count still starts but names no number. In the last case there is work
  // to do, but the worker turns the request down.
  const std::vector<Case> cases = {
      {0, true, 409,
       "Nothing to generate: every image Lumatrove can index already has a Vision embedding. "
       "Scan new photos first."},
      {1, true, 200, "Generating missing Vision embeddings in the background (1 image to go)."},
      {7, true, 200, "Generating missing Vision embeddings in the background (7 images to go)."},
      {std::nullopt, true, 200, "Generating missing Vision embeddings in the background."},
      {3, false, 409,
       "The background enrichment worker is not running. Restart Lumatrove and try again; the "
       "log file has details."},
  };
  // One server serves all the cases, because the worker's answers can be changed between requests.
  make(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    worker->pending = c.pending;
    worker->woken = c.woken;
    const Json body = body_of(start(), c.status);
    EXPECT_EQ(body["ok"], c.status == 200);
    EXPECT_EQ(body[c.status == 200 ? "message" : "error"], c.text);
    EXPECT_EQ(body["capability"]["state"], "ready");
    if (c.status == 200) {
      // An unknown count is sent as an explicit null; the key is not dropped.
      EXPECT_EQ(body["pending"], c.pending ? Json(*c.pending) : Json(nullptr));
    }
  }
  // The worker still has the settings of the last case, so this is the refusal by a stopped
  // worker. It fixes the order of the first two keys.
  EXPECT_EQ(util::dumps(body_of(start(), 409)).rfind(R"({"ok": false, "error": )", 0), 0u);
  worker->pending = 0;
  const Json nothing = body_of(start(), 409);
  EXPECT_EQ(nothing["pending"], 0);
  // When nothing is pending, the count has to be the third key, right after ok and error.
  EXPECT_EQ(std::next(nothing.begin(), 2).key(), "pending");
}

TEST(EnrichmentRoutesServed, ServeWithVisionRunsTheEnricherAndTheRoutesSitInTheTable) {
  CatalogFixture fx;
  add_bulk_files(fx, 3, ".jpg");
  ServeOptions options;
  options.db_path = fx.db_path().string();
  options.enable_vision = true;
  ServeSeams seams;
  seams.state.vision_provider = [] { return std::make_shared<StubProvider>(); };
  seams.state.vision_probes = everything_present();
  seams.state.make_enricher = [](const std::string& db_path,
                                 std::shared_ptr<VisionProvider> provider) {
    enrichment::BackgroundSettings settings;
    // Removes the pause between batches so that the real worker does not slow the test down.
    settings.batch_sleep = enrichment::Seconds(0);
    auto enricher =
        std::make_shared<enrichment::BackgroundEnricher>(db_path, std::move(provider), settings);
    // The worker has to be started here, before it is handed over; the status check below expects
    // it to be running.
    enricher->start();
    return enricher;
  };
  testing::RunningServer server(options, seams);
  const auto port = server.port();
  // "vision-load" hands the enricher over on its own thread.
  ASSERT_TRUE(testing::wait_until([&] { return server.state().vision().bg_enricher() != nullptr; },
                                  std::chrono::seconds(60)));

  const Json status = testing::get(port, "/status").json();
  EXPECT_EQ(status["vision_load_state"], "ready");
  EXPECT_EQ(status["vision_capability"]["state"], "ready");
  EXPECT_EQ(status["vision_capability"]["enrichment"]["running"], true);
  // All three images are expected to be pending although the worker is already running. These
  // checks must stay ahead of the start request, which sets it to work on them.
  EXPECT_EQ(testing::get(port, "/enrichment/vision/status").json()["queue"]["pending"], 3);
  EXPECT_EQ(
      testing::get(port, "/enrichment/queue?enricher=vision&state=pending").json()["rows"].size(),
      3u);
  const testing::HttpReply woken = testing::post(port, "/enrichment/vision/start");
  EXPECT_EQ(woken.status, 200) << woken.body;
  EXPECT_EQ(woken.json()["pending"], 3);
  // The same request without an Origin header has just succeeded, so the refusal is due to the
  // foreign origin alone.
  EXPECT_EQ(
      testing::post(port, "/enrichment/vision/start", "", {"Origin: http://elsewhere.example"})
          .status,
      403);
  // The shutdown line is looked for only after stopping, since it reports how the worker ended.
  server.stop();
  EXPECT_NE(server.output().find("enricher=stopped"), std::string::npos) << server.output();

  // In setup mode the gate answers before the routes do: even the queue request for an unknown
  // enricher gets the setup code, not an answer of its own.
  ServeOptions setup;
  setup.setup_mode = true;
  testing::RunningServer fresh(setup);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/enrichment/vision/status"},
                                                        {"GET", "/enrichment/queue?enricher=x"},
                                                        {"POST", "/enrichment/vision/start"}}) {
    SCOPED_TRACE(path);
    const testing::HttpReply gated = testing::http(fresh.port(), method, path);
    EXPECT_EQ(gated.status, 409);
    EXPECT_EQ(gated.json()["code"], "setup-required");
  }
}

}  // namespace
}  // namespace lumatrove::server
