// A launch without a named catalog: the default place, the recorded choice, or setup mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lumatrove/launcher/instance_lock.h"
#include "lumatrove/launcher/launch.h"
#include "lumatrove/system/paths.h"
#include "tests/launcher/launch_fakes.h"

namespace lumatrove::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LaunchWorld;

// A world whose launch names no catalog: the data folder is `dir`/data, empty at first.
struct FirstRun : LaunchWorld {
  FirstRun() {
    // The base class named its own catalog; that file stays on disk outside the data folder, where
    // nothing points to it.
    options.db.reset();
    data = dir / "data";
    fs::create_directories(data);
    // Both variables lead into the temp folder, so the launch does not pick up the home or data
    // folder of whoever runs the tests.
    env = Env{{"HOME", (dir / "home").string()}, {"LUMATROVE_DATA_DIR", data.string()}};
  }
  // Use this and not the inherited run(), which passes seams without env.
  int launch() {
    launcher::LaunchSeams s = seams();
    s.env = env;
    return launcher::run_launch(options, s);
  }
  // The path goes into the JSON text as it is, so it must hold no quote or backslash.
  void record_choice(const fs::path& catalog) {
    dir.write("data/config.json",
              R"({"catalogue_path": ")" + catalog.string() + R"(", "other": 1})");
  }
  fs::path data;
  Env env;
};

TEST(LaunchFirstRun, NoCatalogAnywhereStartsTheServerInSetupMode) {
  FirstRun w;
  // The answer has no "status" member; server_ready is enough for the ready line expected below.
  w.answers[LaunchWorld::url(8765, "/health")] = {{"app", "lumatrove"}, {"server_ready", true}};
  w.options.no_browser = true;
  EXPECT_EQ(w.launch(), kExitOk);

  ASSERT_TRUE(w.served.has_value());
  EXPECT_TRUE(w.served->setup_mode);
  EXPECT_EQ(w.served->setup_reason, "first-run");
  // The suggested name has a capital L, unlike the lumatrove.db that a default launch uses; both
  // are checked for absence further down.
  EXPECT_EQ(w.served->db_path, (w.data / "Lumatrove.db").string());
  EXPECT_FALSE(w.served->enable_vision);
  EXPECT_FALSE(w.served->setup_prior_catalogue.has_value());
  // Matches the complete output in order: the ready line comes while the server runs, the last one
  // after serving has returned.
  EXPECT_THAT(w.lines(),
              ElementsAre("Lumatrove starting…", "Catalog: none chosen yet (first-run)",
                          "No catalog has been chosen yet: the page will help you create or "
                          "open one.",
                          "Server: http://127.0.0.1:8765/",
                          "Lumatrove is ready: create or open a catalog in the page.",
                          "Lumatrove stopped."));
  EXPECT_TRUE(w.opened.empty());
  // Setup mode takes no lock and creates no catalog.
  EXPECT_FALSE(fs::exists(lock_path_for(w.served->db_path, w.options.data_dir)));
  EXPECT_FALSE(fs::exists(w.data / "Lumatrove.db"));
  EXPECT_FALSE(fs::exists(w.data / "lumatrove.db"));
}

TEST(LaunchFirstRun, TheRecordedChoiceIsLaunchedAndAnUnusableOneGoesBackToSetup) {
  FirstRun w;
  const fs::path chosen = w.dir.write("chosen/Lumatrove.db", testing::sqlite_bytes());
  w.record_choice(chosen);
  w.ready_health(8765);
  w.options.no_browser = true;
  EXPECT_EQ(w.launch(), kExitOk);
  ASSERT_TRUE(w.served.has_value());
  EXPECT_FALSE(w.served->setup_mode);
  EXPECT_EQ(w.served->db_path, chosen.string());
  EXPECT_TRUE(w.printed("Catalog: " + chosen.string() + " (config)")) << w.out.str();

  // A second world, because served and out would otherwise still hold the first launch's results.
  FirstRun gone;
  gone.record_choice(gone.dir / "unplugged" / "Lumatrove.db");
  EXPECT_EQ(gone.launch(), kExitOk);
  ASSERT_TRUE(gone.served.has_value());
  EXPECT_TRUE(gone.served->setup_mode);
  // The reason joins the kind of trouble and its detail, while the state and the old path travel
  // in fields of their own for the page.
  EXPECT_EQ(gone.served->setup_reason, "catalog-unusable: database file does not exist");
  EXPECT_EQ(gone.served->setup_prior_state, "missing");
  EXPECT_EQ(gone.served->setup_prior_catalogue, (gone.dir / "unplugged" / "Lumatrove.db").string());
  EXPECT_TRUE(
      gone.printed("The catalog chosen before cannot be used: the page will help you "
                   "choose another."))
      << gone.out.str();
}

// Only a launch that names nothing reaches setup mode: a named catalog that is missing still
// refuses, a catalog at the default place launches, and --create-db creates the default one.
TEST(LaunchFirstRun, NamedOrDefaultCatalogsKeepTheirRoads) {
  struct Case {
    const char* name;
    std::function<void(FirstRun&)> arrange;
    int code;
    // False in each row, even though a setup launch would also end with kExitOk.
    bool setup_mode;
    std::string line;
  };
  const Case cases[] = {
      {"--db missing", [](FirstRun& w) { w.options.db = (w.dir / "nowhere.db").string(); },
       kExitDbMissing, false, "Lumatrove will not create a blank catalog silently."},
      {"LUMATROVE_DB missing",
       [](FirstRun& w) { w.env["LUMATROVE_DB"] = (w.dir / "nowhere.db").string(); }, kExitDbMissing,
       false, "Lumatrove will not create a blank catalog silently."},
      {"default catalog present",
       [](FirstRun& w) { w.dir.write("data/lumatrove.db", testing::sqlite_bytes()); }, kExitOk,
       false, "Server: http://127.0.0.1:8765/"},
      {"--create-db", [](FirstRun& w) { w.options.create_db = true; }, kExitOk, false,
       "Server: http://127.0.0.1:8765/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirstRun w;
    // A usable recorded choice is present in each case, so passing also shows that it yields: a
    // missing named catalog is refused instead of replaced by it, and the successful cases serve
    // data/lumatrove.db, not chosen.db.
    w.record_choice(w.dir.write("chosen.db", testing::sqlite_bytes()));
    w.ready_health(8765);
    w.options.no_browser = true;
    // Runs after the common setup, so a case can override it.
    c.arrange(w);
    EXPECT_EQ(w.launch(), c.code);
    EXPECT_TRUE(w.printed(c.line)) << w.out.str();
    if (c.code == kExitOk) {
      ASSERT_TRUE(w.served.has_value());
      EXPECT_EQ(w.served->setup_mode, c.setup_mode);
      EXPECT_EQ(w.served->db_path, (w.data / "lumatrove.db").string());
    }
  }
}

TEST(LaunchFirstRun, SetupModeHandsOverToACopyServingTheSuggestedCatalog) {
  FirstRun w;
  w.busy_ports = {8765};
  // No catalog file exists at this path; the db_path that the running copy reports is what matches
  // the suggestion. The launch then opens that copy's page and starts no server.
  w.copy_serving(8765, (w.data / "Lumatrove.db").string());
  EXPECT_EQ(w.launch(), kExitOk);
  EXPECT_FALSE(w.served.has_value());
  EXPECT_THAT(w.opened, ElementsAre("http://127.0.0.1:8765/"));
  EXPECT_TRUE(w.printed("Lumatrove was already running with this catalog.")) << w.out.str();
}

}  // namespace
}  // namespace lumatrove::launcher
