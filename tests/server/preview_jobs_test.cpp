// The preview job routes: scope validation, the catalog they need, the one manager per server,
// conflicts, cancelling, and the sender checks on the two that act.
#include "lumatrove/server/routes/previews.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "lumatrove/server/preview_jobs.h"
#include "tests/server/routed.h"
#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::server {
namespace {
namespace fs = std::filesystem;

using testing::CatalogFixture;

// Returns an empty string when the scope is accepted. A case that should be refused then fails its
// comparison, because no expected message is empty.
std::string scope_error(const Json& op, const Json& repo, const Json& formats) {
  const auto parsed = parse_enrich_scope(op, repo, formats);
  const auto* error = std::get_if<std::string>(&parsed);
  return error ? *error : std::string();
}

TEST(PreviewJobScope, RefusalsCarryTheirMessages) {
  const Json none = nullptr;
  // A JSON null stands for a value that was not sent. Repository ids may come as text from a query
  // or as numbers from a body, so both "0" and -3 have to be refused. The list ",, " holds only
  // empty parts and counts as no selection, and "Nope" is lowercased before it is looked up.
  const std::vector<std::tuple<Json, Json, Json, std::string>> cases = {
      {"paint", none, none,
       "unknown operation 'paint'; must be one of: generate_missing, retry_failed, "
       "refresh_formats, rebuild_outdated, repair_locations, repair_orientation"},
      {"generate_missing", "x1", none, "invalid repository_id 'x1'; must be an integer"},
      {"generate_missing", "0", none, "repository_id must be a positive integer, got 0"},
      {"generate_missing", -3, none, "repository_id must be a positive integer, got -3"},
      {"generate_missing", none, "jpeg",
       "operation 'generate_missing' does not take a format selection"},
      {"refresh_formats", none, none, "operation 'refresh_formats' requires at least one format"},
      {"refresh_formats", none, ",, ", "operation 'refresh_formats' requires at least one format"},
      {"refresh_formats", none, Json::array({"jpeg", "Nope"}), "unsupported format 'nope'"},
      {"refresh_formats", none, 7, "formats must be a list of format keys"},
  };
  for (const auto& [op, repo, formats, message] : cases) {
    // Only the beginning is compared, so a message may go on after the expected text.
    EXPECT_EQ(scope_error(op, repo, formats).rfind(message, 0), 0u)
        << message << " / " << scope_error(op, repo, formats);
  }
}

TEST(PreviewJobScope, AcceptedScopesAreNormalised) {
  // The operation is trimmed and lowercased, and "all" means no single repository. In the formats
  // the empty part and the second jpeg are dropped, which leaves jpeg and png.
  const auto parsed = parse_enrich_scope(" Refresh_Formats ", "all", "JPEG, png,,jpeg");
  ASSERT_TRUE(std::holds_alternative<PreviewJobScope>(parsed));
  const auto& scope = std::get<PreviewJobScope>(parsed);
  EXPECT_EQ(scope.operation, preview::Operation::refresh_formats);
  EXPECT_FALSE(scope.repository_id);
  EXPECT_EQ(*scope.formats, (std::vector<std::string>{"jpeg", "png"}));

  // The id sent as the text "4" comes out as a number. Sorting the formats makes the same
  // selection equal however the client ordered it.
  const auto png_first = std::get<PreviewJobScope>(
      parse_enrich_scope("repair_orientation", "4", Json::array({"png", "jpeg"})));
  EXPECT_EQ(*png_first.formats, (std::vector<std::string>{"jpeg", "png"}));  // registry order
  EXPECT_EQ(png_first.repository_id, 4);
  // An empty repository id means the same as none. For this operation the formats may be left out,
  // and they then stay unset instead of becoming an empty list.
  const auto bare =
      std::get<PreviewJobScope>(parse_enrich_scope("repair_orientation", "", nullptr));
  EXPECT_FALSE(bare.formats);
  EXPECT_FALSE(bare.repository_id);
}

// The requests go through the server's routing inside the process, without a socket. That leaves
// `srv` within reach, so tests can inspect its manager and stop its work.
class PreviewJobRoutes : public ::testing::Test {
 protected:
  PreviewJobRoutes() {
    ServerOptions options;
    options.db_path = fx.db_path().string();
    srv = std::make_shared<LumatroveServer>(options, std::make_shared<Console>(out));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a wrong
  // status the body is still parsed, so the caller's own checks run as well.
  static Json body_of(const Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    return util::parse_json(r.body);
  }
  Response start(const std::string& body) {
    return testing::routed(*srv, Request{"POST", "/enrichment/preview/start", {}, {}, body});
  }
  Response estimate(std::map<std::string, std::string> query) {
    return testing::routed(*srv, Request{"GET", "/enrichment/preview/estimate", query, {}, ""});
  }
  Response job_status() {
    return testing::routed(*srv, Request{"GET", "/enrichment/preview/status", {}, {}, ""});
  }
  // Takes the limit as text so that values which are no number can be sent too.
  Response failures(const std::string& limit) {
    return testing::routed(
        *srv, Request{"GET", "/enrichment/preview/failures", {{"limit", limit}}, {}, ""});
  }

  // The order of these members matters: they are destroyed from last to first, so the fixture lets
  // go of the server before the stream its console was given and the catalog it works on.
  CatalogFixture fx;
  std::ostringstream out;
  std::shared_ptr<LumatroveServer> srv;
};

TEST_F(PreviewJobRoutes, CapabilitiesListTheSixOperationsWithTheirGroups) {
  const Json caps = body_of(serve_preview_capabilities(), 200);
  // "ok" comes first although "formats" would sort ahead of it, so the reply keeps the order in
  // which its keys were added.
  EXPECT_EQ(caps.begin().key(), "ok");
  EXPECT_EQ(caps["ok"], true);
  ASSERT_EQ(caps["operations"].size(), 6u);
  // The positions are part of the check: this list has its own order, with rebuild_outdated third,
  // while the refusal of an unknown operation names it fourth.
  EXPECT_EQ(caps["operations"][2]["operation"], "rebuild_outdated");
  EXPECT_EQ(caps["operations"][2]["group_label"], "Maintenance & repair");
  EXPECT_EQ(caps["operations"][0]["group_label"], "Everyday");
  EXPECT_EQ(caps["operations"][3]["format_scoped"], true);
  EXPECT_EQ(caps["formats"][0]["format_key"], "jpeg");
  EXPECT_EQ(caps["stages_not_run"].size(), 5u);
}

TEST_F(PreviewJobRoutes, IdleStatusEstimateAndFailuresOnAFreshCatalog) {
  const Json status = body_of(job_status(), 200);
  EXPECT_EQ(status["status"], "idle");
  EXPECT_EQ(status["running"], false);
  EXPECT_TRUE(status["job_id"].is_null());
  EXPECT_EQ(status["ok"], true);

  // An estimate for a repository that does not exist is answered with zero files to act on,
  // whereas starting a job for an unknown one is refused.
  const Json est =
      body_of(estimate({{"operation", "generate_missing"}, {"repository_id", "42"}}), 200);
  EXPECT_EQ(est["repository_id"], 42);
  EXPECT_EQ(est["actionable"], 0);
  EXPECT_EQ(est["ok"], true);
  EXPECT_EQ(body_of(estimate({{"operation", "generate_missing"}, {"formats", "jpeg"}}), 400)["ok"],
            false);

  // A limit of 0 is valid and gives an empty list. Below it, "-1" is a number out of range and
  // "ten" is no number at all, and each has its own message.
  const Json none = body_of(failures("0"), 200);
  EXPECT_EQ(none["failures"], Json::array());
  EXPECT_EQ(none["limit"], 0);
  EXPECT_EQ(body_of(failures("-1"), 400)["error"], "\"limit\" must be a non-negative integer");
  EXPECT_EQ(body_of(failures("ten"), 400)["error"],
            "invalid \"limit\" 'ten'; must be a non-negative integer");
}

TEST_F(PreviewJobRoutes, StartChecksItsBodyAndRepositoryThenRunsOneJobAtATime) {
  EXPECT_EQ(body_of(start(""), 400)["error"], "Request body is required.");
  EXPECT_EQ(body_of(start("[1]"), 400)["error"], "Request body must be a JSON object.");
  EXPECT_EQ(body_of(start("{nope"), 400)["error"].get<std::string>().rfind("Invalid JSON: ", 0),
            0u);
  EXPECT_EQ(
      body_of(start(R"({"operation": "generate_missing", "repository_id": 7})"), 400)["error"],
      "no repository with id 7");

  // A job of this live process already running in the catalog: the start is refused.
  fx.conn().execute(
      "INSERT INTO preview_jobs (operation, status, started_at, process_token)"
      " VALUES ('generate_missing', 'running', '2026-01-01T00:00:00Z', ?)",
      {preview::process_token()});
  // Without the commit the row would be hidden from the server's own connection, and the start
  // would find no conflict.
  fx.conn().commit();
  const Json conflict = body_of(start(R"({"operation": "generate_missing"})"), 409);
  EXPECT_EQ(conflict["error"], preview::kPreviewJobConflictMessage);
  EXPECT_EQ(conflict["ok"], false);
  // The count is still 1, so the refused start left no row of its own behind.
  EXPECT_EQ(fx.conn().scalar("SELECT COUNT(*) FROM preview_jobs"), 1);

  // Ending the first job is all that is needed for the next start to be accepted.
  fx.conn().execute("UPDATE preview_jobs SET status = 'complete'");
  fx.conn().commit();
  const Json started =
      body_of(start(R"({"operation": "generate_missing", "repository_id": "all"})"), 200);
  EXPECT_EQ(started["operation"], "generate_missing");
  EXPECT_EQ(started["ok"], true);
  const auto job_id = started["job_id"].get<std::int64_t>();
  EXPECT_EQ(started["job_id"], job_id);
  // The job runs on the manager the state holds, and the state's stop ends it.
  auto jobs = std::dynamic_pointer_cast<PreviewJobs>(srv->previews().preview_jobs());
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->manager().current_job_id(), job_id);
  const auto report = srv->stop_work(20.0);
  EXPECT_FALSE(jobs->manager().worker_alive());
  // With an empty catalog the job may be over before the stop arrives, and then the report need
  // not mention it. What must hold either way is that the worker is no longer alive.
  if (report.count("previews")) {
    EXPECT_EQ(report.at("previews"), "stopped");
  }

  // Cancelling after the end is no error: the answer says that nothing was running and still names
  // the last job.
  const Json cancelled = body_of(handle_preview_job_cancel(srv->previews(), srv->catalogs()), 200);
  EXPECT_EQ(cancelled["was_running"], false);
  EXPECT_EQ(cancelled["job_id"], job_id);
}

TEST_F(PreviewJobRoutes, WithoutTheCatalogFileEveryRouteButCancelAnswers503) {
  // The file goes away after the server has been built, so the routes have to look for it at each
  // request and cannot rely on a check at the start.
  fs::remove(fx.db_path());
  const std::string message = "catalog database not found: " + fx.db_path().string();
  EXPECT_EQ(body_of(job_status(), 503)["error"],
            message);
  EXPECT_EQ(body_of(estimate({{"operation", "retry_failed"}}), 503)["error"], message);
  EXPECT_EQ(body_of(failures("5"), 503)["error"], message);
  EXPECT_EQ(body_of(start(R"({"operation": "retry_failed"})"), 503)["error"], message);
  // Cancel is the exception: it succeeds without the catalog and with no job to stop, so a client
  // can always send it.
  const Json cancelled = body_of(handle_preview_job_cancel(srv->previews(), srv->catalogs()), 200);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["was_running"], false);
  EXPECT_EQ(cancelled["ok"], true);
}

TEST_F(PreviewJobRoutes, ACatalogSwitchRetargetsTheManager) {
  // Taken before the switch and used after it, so the checks show that the same object moved to
  // the new path.
  auto jobs = std::dynamic_pointer_cast<PreviewJobs>(srv->previews().preview_jobs());
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->manager().db_path(), fx.db_path());
  srv->setup().switch_catalogue((fx.dir() / "other.db").string());
  EXPECT_EQ(jobs->manager().db_path(), fx.dir() / "other.db");
  // Compares addresses: the routes must get this very manager. With a second one, two jobs could
  // run without knowing of each other.
  EXPECT_EQ(&preview_job_manager(srv->previews(), srv->catalogs()), &jobs->manager());
}

// Uses a real server and port because the sender check depends on the HTTP headers of a request.
TEST(PreviewJobRoutesServed, ActingRoutesRefuseOtherSitesAndSetupModeGatesThemAll) {
  testing::TempDir dir;
  ServeOptions options;
  options.db_path = (dir / "c.db").string();
  testing::RunningServer server(options);
  const auto port = server.port();
  for (const char* path : {"/enrichment/preview/start", "/enrichment/preview/cancel"}) {
    EXPECT_EQ(testing::post(port, path, R"({"operation": "generate_missing"})",
                            {"Origin: http://elsewhere.example"})
                  .status,
              403);
  }
  // Still idle, so the refused start above did not set off a job. The cancel that follows sends no
  // foreign Origin and is accepted.
  EXPECT_EQ(testing::get(port, "/enrichment/preview/status").json()["status"], "idle");
  EXPECT_EQ(testing::post(port, "/enrichment/preview/cancel").json()["ok"], true);

  // A second server runs beside the first, in setup mode and without a catalog path. Even a route
  // that only reads answers 409 there, and the code lets a client tell this from a job conflict.
  ServeOptions setup;
  setup.setup_mode = true;
  testing::RunningServer fresh(setup);
  const testing::HttpReply gated = testing::get(fresh.port(), "/enrichment/preview/status");
  EXPECT_EQ(gated.status, 409);
  EXPECT_EQ(gated.json()["code"], "setup-required");
}

}  // namespace
}  // namespace lumatrove::server
