/*
 * Follows a start of the app from its raw arguments to a served page or an exit code. Arguments
 * become options, the recorded catalog is judged usable or not, and that decision picks the launch
 * road or the setup road, whose return value becomes the exit code. Disk set-up, serving, browser,
 * network and time are replaced by lambdas that record calls and hand back prepared answers. The
 * setup tests share one fixture whose maps and flags are read at the moment of each call, so a
 * test can change them between runs.
 */
#include "lumatrove/launcher/app_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"

#include "tests/launcher/launch_fakes.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

TEST(ParseArgs, KnownOptionsAndIgnoredOnes) {
  // Both "--port 9000" and "--vision=off" spellings are accepted. Arguments that are not known,
  // such as "--weird", are skipped instead of stopping the start, while a bad value for a known
  // option throws.
  const AppOptions o = parse_args({"-psn_0_12345", "--port", "9000", "--vision=off", "--no-browser",
                                   "--safe-mode", "--host", "::1", "--weird"});
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.vision, "off");
  EXPECT_TRUE(o.no_browser);
  EXPECT_TRUE(o.safe_mode);
  EXPECT_EQ(o.host, "::1");
  // Not given on the command line, so this is the default.
  EXPECT_EQ(o.health_timeout, 30.0);
  EXPECT_THROW(parse_args({"--port", "eighty"}), AppUsageError);
  EXPECT_THROW(parse_args({"--vision", "maybe"}), AppUsageError);
  std::ostringstream err;
  AppMainSeams seams;
  seams.err = &err;
  // The usage error does not escape `app_main`: it becomes exit code 2. No launch or setup seam is
  // set, since parsing fails first.
  EXPECT_EQ(app_main({"--port", "x"}, seams), 2);
}

TEST(DecideStart, RecordedCatalogOrSetup) {
  TempDir dir;
  const std::string good = dir.write("good.db", testing::sqlite_bytes()).string();
  const std::string empty = dir.write("empty.db", "").string();
  // The parent folder is never created, which is what a path on an unplugged drive looks like.
  const std::string gone = (dir / "unplugged" / "c.db").string();
  struct Case {
    const char* name;
    Row config;
    std::string mode;
    std::string reason;
    // Stays empty unless an absolute path was recorded and found unusable.
    std::string prior;
  };
  // A missing, relative, empty or non-text path counts as never recorded, so setup treats it as a
  // first run. An absolute path that fails its check gets a reason and a prior state instead.
  const Case cases[] = {
      {"no config", Row::object(), "setup", "first-run", ""},
      {"relative path", {{"catalogue_path", "rel/c.db"}}, "setup", "first-run", ""},
      {"empty path", {{"catalogue_path", ""}}, "setup", "first-run", ""},
      {"not text", {{"catalogue_path", 5}}, "setup", "first-run", ""},
      {"a drive that is not connected",
       {{"catalogue_path", gone}},
       "setup",
       "catalog-unusable: database file does not exist",
       "missing"},
      {"zero bytes",
       {{"catalogue_path", empty}},
       "setup",
       "catalog-unusable: database file is zero bytes",
       "empty"},
      {"usable", {{"catalogue_path", good}}, "launch", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StartDecision d = decide_start(c.config);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.setup_reason, c.reason);
    EXPECT_EQ(d.prior_state, c.prior);
    // An unusable path is still handed on, so setup can tell which catalog was lost; the first-run
    // cases are left out because they have no such path.
    if (c.mode == "launch" || !c.prior.empty()) {
      EXPECT_EQ(d.catalogue, c.config["catalogue_path"]);
    }
  }
}

TEST(AppMain, LaunchOrSetupRoad) {
  TempDir dir;
  std::optional<LaunchOptions> launched;
  std::optional<StartDecision> setup;
  AppMainSeams seams;
  // Without these two stubs the test would touch the real data and log folders.
  seams.ensure_dirs = [] {};
  seams.configure_logging_fn = [](const fs::path&) {};
  // The unusual value 3 proves that the exit code comes from the launch itself and is not a fixed
  // success.
  seams.run_launch_fn = [&](const LaunchOptions& o) {
    launched = o;
    return 3;
  };
  seams.run_setup_fn = [&](const AppOptions&, const StartDecision& d) {
    setup = d;
    return 0;
  };
  seams.decide_fn = [] { return StartDecision{"launch", std::string("/a/c.db")}; };
  EXPECT_EQ(app_main({"--port", "9001", "--no-browser"}, seams), 3);
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(launched->db, "/a/c.db");
  EXPECT_EQ(launched->port, 9001);
  EXPECT_TRUE(launched->no_browser);
  // A recorded catalog must already exist, so the launch is not allowed to create a new one in its
  // place.
  EXPECT_FALSE(launched->create_db);
  EXPECT_FALSE(launched->data_dir.has_value());

  seams.decide_fn = [] { return StartDecision{"setup", std::nullopt, "first-run"}; };
  EXPECT_EQ(app_main({}, seams), 0);
  EXPECT_EQ(setup->setup_reason, "first-run");

  // From here on the folders cannot be made, which must end with exit code 1 and a readable
  // message, not an exception.
  std::ostringstream err;
  seams.err = &err;
  seams.ensure_dirs = [] {
    throw fs::filesystem_error("cannot create",
                               std::make_error_code(std::errc::read_only_file_system));
  };
  EXPECT_EQ(app_main({}, seams), 1);
  // `rfind` from position 0 tests only the beginning, because the rest is system error text that
  // can differ.
  EXPECT_EQ(err.str().rfind("Lumatrove could not create its data folders: ", 0), 0u);
}

// Stands in for the surroundings of the setup server. The lambdas from `seams()` capture `this`
// and must not outlive the fixture; `suggested` alone is copied when `seams()` is called, so later
// changes to it need a new call.
class SetupRoad : public ::testing::Test {
 protected:
  SetupSeams seams() {
    SetupSeams s;
    s.serve_fn = [this](const server::ServeOptions& o, const server::ServeSeams&) {
      served = o;
      // The watcher runs in the middle of serving, as a background thread would, but on the same
      // thread, so the order is fixed. It also runs before any error is thrown.
      if (watcher) watcher();
      if (serve_error) throw RuntimeError(*serve_error);
    };
    s.opener = [this](const std::string& url) { opened.push_back(url); };
    s.http_get = [this](const std::string& url) -> std::optional<Json> {
      const auto it = answers.find(url);
      // An address without a prepared answer behaves like a server that does not respond.
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
    s.port_free = [this](const std::string&, int port) { return busy.count(port) == 0; };
    // The body is only stored here; running it at once would look for the server before serving
    // has begun.
    s.spawn = [this](std::function<void()> body) { watcher = std::move(body); };
    // Sleeping just moves the fake clock forward, so waits and timeouts pass instantly.
    s.sleeper = [this](double secs) { now += secs; };
    s.clock = [this] { return now; };
    s.suggested_catalogue = suggested;
    return s;
  }

  std::string suggested = "/support/Lumatrove.db";
  std::map<std::string, Json> answers;
  std::set<int> busy;
  std::function<void()> watcher;
  std::optional<std::string> serve_error;
  std::optional<server::ServeOptions> served;
  std::vector<std::string> opened;
  double now = 0;
};

TEST_F(SetupRoad, ServesTheFirstRunFlowAndOpensThePageWhenReady) {
  // The page is opened only once the health answer reports readiness.
  answers["http://127.0.0.1:8765/health"] = {{"server_ready", true}};
  AppOptions options;
  options.vision = "on";  // its components are missing: setup still starts, vision stays off
  const StartDecision decision{"setup", std::string("/old/c.db"), "catalog-unusable: gone",
                               "missing"};
  SetupSeams s = seams();
  // The real decision is used with a component check that finds nothing, so the requested vision
  // cannot be switched on.
  s.vision_decider = [](const std::string& mode, bool safe_mode) {
    return decide_vision(mode, safe_mode, [](const std::string&) { return false; });
  };
  EXPECT_EQ(run_setup_server(options, decision, s), 0);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->setup_mode);
  // The new catalog goes to the suggested path; the old one is passed along only as information
  // about what was there before.
  EXPECT_EQ(served->db_path, suggested);
  EXPECT_FALSE(served->enable_vision);
  EXPECT_FALSE(served->vision_after_setup);
  EXPECT_EQ(served->setup_reason, "catalog-unusable: gone");
  EXPECT_EQ(served->setup_prior_catalogue, "/old/c.db");
  EXPECT_EQ(served->setup_prior_state, "missing");
  EXPECT_FALSE(served->instance_token.has_value());
  EXPECT_THAT(opened, ElementsAre("http://127.0.0.1:8765/"));
}

TEST_F(SetupRoad, ReuseFallbackAndFailures) {
  const StartDecision first_run{"setup", std::nullopt, "first-run"};
  AppOptions options;

  // A normal copy serving the suggested catalog: handed over, no server.
  busy = {8765};
  answers["http://127.0.0.1:8765/health"] = {{"app", "lumatrove"}};
  // Reuse depends on this path matching the suggested catalog, not merely on the app name in the
  // health answer.
  answers["http://127.0.0.1:8765/status"] = {{"db_path", suggested}};
  EXPECT_EQ(run_setup_server(options, first_run, seams()), 0);
  EXPECT_FALSE(served.has_value());
  EXPECT_THAT(opened, ElementsAre("http://127.0.0.1:8765/"));

  // A copy still in setup mode refuses /status: never reused, the next port is taken.
  answers.erase("http://127.0.0.1:8765/status");
  opened.clear();
  // With the browser switched off, the server still starts but no page may be opened.
  options.no_browser = true;
  EXPECT_EQ(run_setup_server(options, first_run, seams()), 0);
  EXPECT_EQ(served->port, 8766);
  EXPECT_THAT(opened, IsEmpty());

  // This blocks the preferred port and the 20 above it, 21 in all, so the search runs out and
  // returns its own exit code, 4.
  for (int p = 8765; p <= 8785; ++p) busy.insert(p);
  EXPECT_EQ(run_setup_server(options, first_run, seams()), 4);

  busy.clear();
  // A free port is found this time, but serving fails, which is reported as 1 and not as 4.
  serve_error = "cannot listen";
  EXPECT_EQ(run_setup_server(options, first_run, seams()), 1);
}

}  // namespace
}  // namespace lumatrove::launcher
