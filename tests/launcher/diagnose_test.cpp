/*
 * Checks the startup report in both forms: the JSON that build_diagnose_report returns, and the
 * output and exit code of run_diagnose. The fixture lays out a temp folder with a page, a logs
 * folder and, on request, a small SQLite catalog, while seams() swaps the probes of network, port
 * and components for scripted ones. Those that depend on fixture members read them when called, so
 * a test changes a member and builds the report again to see the effect.
 */
#include "lumatrove/launcher/diagnose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

class Diagnose : public ::testing::Test {
 protected:
  Diagnose() {
    page = dir.write("ui/index.html", "<html></html>");
    // Has to exist before a report is built, since logs_dir_writable answers false for a folder
    // that is not there.
    fs::create_directories(dir / "data" / "logs");
    options.data_dir = dir / "data";
  }

  // A catalog with the named tables, in a folder whose name needs escaping in a URI.
  std::string make_catalog(const std::vector<std::string>& tables) {
    // In a URI ? starts the query, # the fragment and % an escape, so this path pasted in raw
    // would name another file.
    const fs::path path = dir / "odd ?#% name" / "c.db";
    fs::create_directories(path.parent_path());
    db::Connection conn = db::open_db(path);
    for (const auto& t : tables) conn.execute("CREATE TABLE " + t + " (id INTEGER)");
    return path.string();
  }

  DiagnoseSeams seams() {
    DiagnoseSeams s;
    s.http_get = [this](const std::string& url) -> std::optional<Json> {
      const auto it = answers.find(url);
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
    s.port_free = [this](const std::string&, int) { return port_free; };
    s.find_spec = [](const std::string&) { return false; };
    // Answers true, so the "not-found" expected under vision can only come from a report that did
    // not ask; the counter confirms it.
    s.model_cached_fn = [this] {
      ++cache_looks;
      return true;
    };
    s.which = [](const std::string&) { return true; };
    s.fts5_fn = [] { return true; };
    s.optional_fn = [] {
      return Json{{"heic_previews", false},
                  {"previews", true},
                  {"ocr", false},
                  {"video_metadata", true},
                  {"geocoder", false}};
    };
    s.page_file = page;
    s.home = dir.path();
    s.out = &out;
    return s;
  }

  TempDir dir;
  fs::path page;
  LaunchOptions options;
  std::map<std::string, Json> answers;
  bool port_free = true;
  int cache_looks = 0;
  std::ostringstream out;
};

TEST_F(Diagnose, CatalogStatesAndSchema) {
  struct Case {
    const char* name;
    // A function rather than a path: both catalog cases build the same c.db, so each file must
    // come into being in its own turn.
    std::function<std::string()> make;
    std::string state;
    std::string schema;
    int code;
  };
  // Only the missing file gives exit code 1; a zero-byte file and a catalog without the scans
  // table are reported but still give 0.
  const Case cases[] = {
      {"missing", [&] { return (dir / "none.db").string(); }, "missing", "not-checked", 1},
      {"zero bytes", [&] { return dir.write("empty.db", "").string(); }, "empty", "not-checked", 0},
      {"without scans", [&] { return make_catalog({"files"}); }, "ok", "incomplete", 0},
      {"complete",
       [&] {
         return make_catalog({"files", "scans"});
       },
       "ok", "present", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.db = c.make();
    const Json report = build_diagnose_report(options, seams());
    EXPECT_EQ(report["database"]["state"], c.state);
    EXPECT_EQ(report["database"]["schema"], c.schema);
    EXPECT_EQ(report["database"]["source"], "--db");
    out.str("");
    EXPECT_EQ(run_diagnose(options, false, seams()), c.code);
    std::error_code ec;
    // Without this the last case would run CREATE TABLE files on a c.db that already holds that
    // table, and fail.
    fs::remove_all(dir / "odd ?#% name", ec);
  }
}

// Each step adds one fact to the last: the port is taken, a Lumatrove answers /health, its /status
// names this catalog. Until that db_path matches, the running copy counts as serving another
// catalog.
TEST_F(Diagnose, PortStatesAndVision) {
  options.db = make_catalog({"files", "scans"});
  const std::string health = "http://127.0.0.1:8765/health";
  const std::string status = "http://127.0.0.1:8765/status";
  EXPECT_EQ(build_diagnose_report(options, seams())["port"]["state"], "free");
  port_free = false;
  EXPECT_EQ(build_diagnose_report(options, seams())["port"]["state"], "occupied-by-non-lumatrove");
  answers[health] = {{"app", "lumatrove"}};
  EXPECT_EQ(build_diagnose_report(options, seams())["port"]["state"],
            "lumatrove-running-other-catalogue");  // setup mode: no /status
  answers[status] = {{"db_path", *options.db}};
  const Json report = build_diagnose_report(options, seams());
  EXPECT_EQ(report["port"]["state"], "lumatrove-running-same-catalogue");

  EXPECT_EQ(report["vision"], (Json{{"dependencies", "missing: libtorch, clip"},
                                    {"model_cache", "not-found"},
                                    {"auto_would_enable", false}}));
  EXPECT_EQ(cache_looks, 0);  // the cache is not consulted without the components
}

TEST_F(Diagnose, JsonAndTextForms) {
  options.db = make_catalog({"files", "scans"});
  options.port = 9100;
  ASSERT_EQ(run_diagnose(options, true, seams()), 0);
  const Json report = util::parse_json(out.str());
  EXPECT_EQ(report["schema"], "lumatrove.launch-diagnose/1");
  // The seams make the temp folder the home folder, which the JSON form shortens to ~; the likely
  // command and the text form keep the full path.
  EXPECT_EQ(report["database"]["path"], "~/odd ?#% name/c.db");
  EXPECT_EQ(report["logs_dir"], (Json{{"path", "~/data/logs"}, {"writable", true}}));
  EXPECT_EQ(report["likely_command"], "lumatrove launch --db " + *options.db + " --port 9100");
  EXPECT_EQ(report["safe_mode_available"], true);
  EXPECT_EQ(report["core"], (Json{{"sqlite_fts5", true}, {"ui_assets", true}}));
  EXPECT_EQ(out.str().substr(0, 4), "{\n  ");
  EXPECT_EQ(out.str().back(), '\n');

  out.str("");
  options.verbose = true;
  ASSERT_EQ(run_diagnose(options, false, seams()), 0);
  const std::string text = out.str();
  // The title has 29 characters and so has its underline; with a newline after each that makes 29
  // + 1 + 29 + 1 = 60.
  EXPECT_EQ(text.substr(0, 60), "Lumatrove startup diagnostics\n=============================\n");
  EXPECT_THAT(text, HasSubstr("\nCatalog: " + *options.db + "  [--db]\n"));
  EXPECT_THAT(text, HasSubstr("\nPort 127.0.0.1:9100: free\n"));
  EXPECT_THAT(text, HasSubstr("\nCore:      FTS5 yes · UI assets yes\n"));
  EXPECT_THAT(text, HasSubstr("\nOptional:  previews yes · HEIC no · OCR no · video metadata yes · "
                              "geocoder no\n"));
  EXPECT_THAT(text,
              HasSubstr("\nLogs dir:  " + (dir / "data" / "logs").string() + " (writable: yes)\n"));
  EXPECT_THAT(text, HasSubstr("\nThis diagnostic performed no writes, started no server, and made "
                              "no network request.\n"));
}

TEST_F(Diagnose, CoreGapsFailAndTheLikelyCommandOfTheEnvironment) {
  // The missing page alone turns the exit code to 1, for the catalog below is complete.
  fs::remove(page);
  options.db = make_catalog({"files", "scans"});
  EXPECT_EQ(run_diagnose(options, false, seams()), 1);
  // When the environment names the catalog the command needs no --db, so /x.db does not appear in
  // it.
  EXPECT_EQ(likely_command("env", "/x.db", LaunchOptions{}), "lumatrove launch");
  EXPECT_FALSE(logs_dir_writable(dir / "nowhere"));
  EXPECT_TRUE(logs_dir_writable(dir / "data" / "logs"));
  // The writability check just made must leave no file behind in the folder.
  EXPECT_TRUE(fs::is_empty(dir / "data" / "logs"));
}

}  // namespace
}  // namespace lumatrove::launcher
