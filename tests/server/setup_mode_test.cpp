// Setup mode through a real server: the routes it answers and refuses, the setup-status document,
// creating or opening the first catalog and the switch to it, the refusals, the copy made before
// migrating an older catalog, and the found-catalog list.
#include "lumatrove/server/routes/setup.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/migrations.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/server/state.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/queue.h"
#include "tests/pipeline/fake_stages.h"
#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::get;
using testing::http;
using testing::post;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// Builds the JSON text of a catalog choice with no "switch" key, so it suits requests sent during
// setup and the plain request that must be refused afterwards. The path is a string, not an
// fs::path, so a test can send "~/cats/t.db" or a run of spaces just as written.
std::string body_for(const std::string& action, const std::string& path) {
  return util::dumps(Json{{"action", action}, {"path", path}});
}

// A new catalog with one live and one removed file at `path`.
void make_catalog(const fs::path& path) {
  // SQLite makes a missing database file but not a missing folder, so callers create nested
  // folders before they call this.
  db::Connection conn = db::open_db(path);
  db::apply_schema(conn);
  // The drive and the scan go in before the files that point at them, with fixed ids so that the
  // later statements can name them as literals.
  conn.execute("INSERT INTO drives (id, mount_path, first_seen_at) VALUES (1, '/vol', 0)");
  conn.execute(
      "INSERT INTO scans (id, drive_id, root_path, started_at, status) VALUES (1, 1, '/vol', 0,"
      " 'complete')");
  // The status doubles as the last part of the path, giving /vol/extracted and /vol/removed. Two
  // rows with one live file let a test tell a count of live files (1) from a count of rows (2).
  for (const char* status : {"extracted", "removed"}) {
    conn.execute(
        "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, status)"
        " VALUES (1, 1, ?, 'f', '', 1, ?)",
        {std::string("/vol/") + status, status});
  }
  // The server reads the file through its own connection, so the rows have to be committed before
  // this one goes away.
  conn.commit();
}

// A server started in setup mode, its application-support folder a fresh one.
class SetupMode : public ::testing::Test {
 protected:
  // The variable has to be set before the body runs, because default_catalogue_path() and the
  // server both depend on it. This works because dir_ and support_env_ are declared, and so
  // initialised, ahead of server_.
  SetupMode() : support_env_("LUMATROVE_DATA_DIR", (dir_ / "support").c_str()) {
    ServeOptions options;
    options.setup_mode = true;
    // This path is only a suggestion in setup mode; the file must not come into being until a
    // request chooses it.
    options.db_path = paths::default_catalogue_path().string();
    server_.emplace(options);
  }

  std::uint16_t port() const { return server_->port(); }
  // Once a catalog is chosen, a further choice is a switch the request asks for.
  testing::HttpReply choose(const std::string& action, const fs::path& path,
                            bool as_switch = false) {
    // The "switch" key is left out altogether unless asked for, so the default call is the same
    // request a client sends for its first choice.
    Json body{{"action", action}, {"path", path.string()}};
    if (as_switch) body["switch"] = true;
    return post(port(), "/setup/catalogue", util::dumps(body));
  }
  // Asks /health because that route answers both before and after the choice, whereas /status is
  // refused during setup.
  bool setup_required() { return get(port(), "/health").json()["setup_required"].get<bool>(); }

  // Members are destroyed in reverse order: the server stops first, while the environment variable
  // and the folder it works in are still in place. Keep server_ last.
  TempDir dir_;
  ScopedEnv support_env_;
  std::optional<testing::RunningServer> server_;
};

// A refused route must give the full setup answer, while a served one only has to avoid 409. The
// looser check is needed because the POST to /setup/catalogue carries no choice here and so is
// answered with an error of its own.
TEST_F(SetupMode, OnlyTheAllowListIsServedUntilACatalogIsChosen) {
  struct Case {
    const char* method;
    const char* path;
    bool refused;
  };
  // The near misses matter most. /browse is served but /browse/facets is not, and /status/ with
  // its trailing slash is refused like /status, so an entry in the allow-list does not open the
  // paths below it. DELETE and PATCH show that the refusal is not limited to GET and POST.
  const std::vector<Case> cases = {
      {"GET", "/health", false},
      {"GET", "/setup/status", false},
      {"GET", "/browse", false},
      {"GET", "/diagnostics/manifest", false},
      {"GET", "/", false},
      {"GET", "/status", true},
      {"GET", "/browse/facets", true},
      {"GET", "/repositories", true},
      {"GET", "/status/", true},
      {"POST", "/scan", true},
      {"POST", "/setup/catalogue", false},
      {"DELETE", "/collections/1", true},
      {"PATCH", "/repositories/1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto reply = http(port(), c.method, c.path);
    if (c.refused) {
      EXPECT_EQ(reply.status, 409);
      // The body is compared as text, so key order and spacing count as well as the values.
      EXPECT_EQ(reply.body,
                R"({"error": "Lumatrove is not set up yet. Choose or create a catalog first.", )"
                R"("code": "setup-required"})");
    } else {
      EXPECT_NE(reply.status, 409);
    }
  }
  // A HEAD answer has no body, so its content-length is expected to be 0 and not the length of the
  // JSON that a GET would receive.
  const auto head = http(port(), "HEAD", "/media/1");
  EXPECT_EQ(head.status, 409);
  EXPECT_EQ(head.headers.at("content-length"), "0");

  const Json health = get(port(), "/health").json();
  EXPECT_EQ(health["status"], "ready");
  EXPECT_EQ(health["setup_required"], true);
  // Null stands for "no catalog to connect to", which a client must be able to tell from false, a
  // connection that failed.
  EXPECT_TRUE(health["database"]["connected"].is_null());
  EXPECT_THAT(server_->output(), StartsWith("[setup] first-run setup mode: no catalog opened yet"));
  // Checked after all the requests above: neither starting the server nor answering them may
  // create the suggested file.
  EXPECT_FALSE(fs::exists(paths::default_catalogue_path()));
}

TEST_F(SetupMode, StatusDocumentSuggestsTheDefaultCatalog) {
  const auto reply = get(port(), "/setup/status");
  ASSERT_EQ(reply.status, 200);
  const Json doc = reply.json();
  // The keys are gathered in document order and ElementsAre compares that order, so a moved key
  // fails the test just as a missing one does.
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("schema", "found_catalogues", "setup_required", "setup_reason",
                                "default_catalogue", "catalogue_path", "prior_catalogue",
                                "prior_state", "platform"));
  EXPECT_EQ(doc["schema"], "lumatrove.setup-status/1");
  EXPECT_EQ(doc["found_catalogues"], Json::array());
  EXPECT_EQ(doc["setup_required"], true);
  EXPECT_EQ(doc["setup_reason"], "first-run");
  // The suggestion follows LUMATROVE_DATA_DIR, which the fixture points at its own support folder.
  EXPECT_EQ(doc["default_catalogue"], (dir_ / "support" / "Lumatrove.db").string());
  EXPECT_TRUE(doc["catalogue_path"].is_null());
  // A missing prior catalog is null but a missing prior state is an empty string, so a client has
  // to handle the two differently.
  EXPECT_TRUE(doc["prior_catalogue"].is_null());
  EXPECT_EQ(doc["prior_state"], "");
  // This expectation ties the test to Linux.
  EXPECT_EQ(doc["platform"]["os"], "linux");
}

TEST_F(SetupMode, CreateInAMissingFolderSwitchesTheServerAndRecordsTheChoice) {
  const fs::path catalog = dir_ / "new" / "deeper" / "cat.db";
  // The spaces and capitals are deliberate: the action is trimmed and lower-cased before it is
  // compared, and the reply below gives it back as "create". Neither "new" nor "deeper" exists
  // yet, so the server has to make both folders.
  const auto reply = choose("  CREATE ", catalog);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The path goes through util::dumps so that it is quoted and escaped the same way as in the
  // reply.
  EXPECT_EQ(reply.body, R"({"ok": true, "action": "create", "catalogue_path": )" +
                            util::dumps(catalog.string()) + R"(, "persisted": true})");
  EXPECT_TRUE(fs::is_regular_file(catalog));

  // The same server process answers from here on, so these checks show that the switch takes
  // effect without a restart: /status and /repositories, refused during setup, now give 200.
  const Json health = get(port(), "/health").json();
  EXPECT_EQ(health["setup_required"], false);
  EXPECT_EQ(health["database"]["connected"], true);
  const auto status = get(port(), "/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["db_path"], catalog.string());
  EXPECT_EQ(get(port(), "/repositories").status, 200);
  const Json setup = get(port(), "/setup/status").json();
  EXPECT_EQ(setup["setup_required"], false);
  EXPECT_EQ(setup["catalogue_path"], catalog.string());

  // Reads the configuration back from disk, since the reply's "persisted" is only the server's own
  // word for it.
  const Row config = paths::load_app_config();
  EXPECT_EQ(config["catalogue_path"], catalog.string());
  EXPECT_EQ(config["first_run_completed"], true);
}

TEST_F(SetupMode, OpenUsesAnExistingCatalogEvenInAnOddlyNamedFolder) {
  // In an SQLite file URI, "?" starts the parameters, "#" starts the fragment and "%25" decodes to
  // "%". A path pasted into a URI without escaping would be cut to "we", which is why the last
  // check looks for a stray file of that name.
  const fs::path catalog = dir_ / "we?ird#50%25" / "archive.db";
  fs::create_directories(catalog.parent_path());
  make_catalog(catalog);
  const auto reply = choose("open", catalog);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["action"], "open");
  const Json status = get(port(), "/status").json();
  EXPECT_EQ(status["db_path"], catalog.string());
  // make_catalog stores two files, and the one with status "removed" is not counted.
  EXPECT_EQ(status["total_files_indexed"], 1);
  EXPECT_FALSE(fs::exists(dir_ / "we"));
}

TEST_F(SetupMode, TildeMeansTheHomeFolder) {
  const auto reply = post(port(), "/setup/catalogue", body_for("create", "~/cats/t.db"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The reply carries the expanded path, not the tilde the client sent.
  EXPECT_EQ(reply.json()["catalogue_path"], (user_home() / "cats" / "t.db").string());
  // This catalog lies in the home folder and not in dir_, so the test has to remove it itself.
  fs::remove_all(user_home() / "cats");
}

TEST_F(SetupMode, RefusalsNameTheirCauseAndLeaveSetupPending) {
  const fs::path existing = dir_.write("taken.db", "keep me");
  const fs::path empty = dir_.write("empty.db", "");
  const fs::path text = dir_.write("notes.db", "just some notes, not a database");
  // A regular file in the place of a folder makes creating anything beneath it fail whatever
  // rights the tests run with, which a read-only folder would not do for root.
  const fs::path blocker = dir_.write("blocker", "a file where a folder should be");
  // A valid 16-byte signature followed by 4080 filler bytes makes 4096 in all, so the file passes
  // for SQLite until its contents are read. The length is given because the signature ends in a
  // NUL byte, which a plain C string constructor would drop.
  const fs::path corrupt =
      dir_.write("corrupt.db", std::string("SQLite format 3\0", 16) + std::string(4080, 'x'));
  // An empty code means that the reply must have no "code" key at all, as is the case for
  // malformed requests; refusals about the file or folder do carry one.
  struct Case {
    std::string body;
    int status;
    std::string error;  // a prefix
    std::optional<std::string> code;
  };
  // An empty body is treated as a request without an action, so it gets the action message and not
  // the "Invalid JSON" one. A path of spaces counts as no path.
  const std::vector<Case> cases = {
      {body_for("create", existing.string()), 409, "A file already exists at this location.",
       "exists"},
      {body_for("create", (blocker / "sub" / "c.db").string()), 400,
       "Cannot create the folder for the catalog: ", "parent-unwritable"},
      {body_for("open", (dir_ / "absent.db").string()), 404, "No file exists at this path.",
       "missing"},
      {body_for("open", empty.string()), 400, "This file is empty (zero bytes)", "empty"},
      {body_for("open", text.string()), 400,
       "This file is not an Lumatrove catalog (not a SQLite database).", "wrong-type"},
      {body_for("open", corrupt.string()), 400,
       "This SQLite file appears to be corrupt: ", "corrupt"},
      {body_for("delete", existing.string()), 400, "'action' must be 'create' or 'open'.",
       std::nullopt},
      {body_for("open", "   "), 400, "'path' is required.", std::nullopt},
      {"{not json", 400, "Invalid JSON: ", std::nullopt},
      {"", 400, "'action' must be 'create' or 'open'.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = post(port(), "/setup/catalogue", c.body);
    EXPECT_EQ(reply.status, c.status);
    const Json answer = reply.json();
    EXPECT_THAT(answer["error"].get<std::string>(), StartsWith(c.error));
    if (c.code) {
      EXPECT_EQ(answer["code"], *c.code);
    } else {
      EXPECT_FALSE(answer.contains("code"));
    }
    // Each refusal must leave setup pending. The next case relies on it too, since after a
    // successful choice a request without "switch" would be refused for that reason instead.
    EXPECT_TRUE(setup_required());
  }
  // The refused "create" must not have truncated or replaced the file that was already there.
  std::ifstream kept(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST_F(SetupMode, ChoiceThatCannotBeRecordedStillSwitches) {
  // Writing the config file fails because a folder holds its name.
  fs::create_directories(paths::config_path());  // a folder where the config file belongs
  const auto reply = choose("create", dir_ / "c.db");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Failing to record the choice is reported in the reply and does not undo the switch, so the
  // status is still 200.
  EXPECT_EQ(reply.json()["persisted"], false);
  EXPECT_FALSE(setup_required());
}

// A job manager that runs `on_retarget` while the switch moves it.
class WatchedJobs : public util::CatalogJobs {
 public:
  explicit WatchedJobs(std::function<void(const fs::path&)> on_retarget)
      : on_retarget_(std::move(on_retarget)) {}
  void request_stop() override {}
  // Reports an idle worker, so the switch does not refuse as busy and goes on to call retarget.
  bool thread_alive() const override { return false; }
  bool join_for(std::chrono::milliseconds) override { return true; }
  // The callback runs inside retarget, on the thread doing the switch, so it sees the server
  // exactly as it stands at that step.
  void retarget(const fs::path& path) override { on_retarget_(path); }

 private:
  std::function<void(const fs::path&)> on_retarget_;
};

// Works on LumatroveServer directly instead of over HTTP, because the state of interest exists
// only while switch_catalogue is running and a request could not be timed to hit it.
TEST(SetupSwitch, ReadersNeverSeeSetupDoneBeforeEverythingMovedToTheNewCatalog) {
  TempDir dir;
  ScopedEnv support("LUMATROVE_DATA_DIR", (dir / "support").c_str());
  static std::ostringstream sink;  // outlives the "vision-load" thread the switch starts
  ServerOptions options;
  options.db_path = (dir / "suggested.db").string();
  // Vision starts out disabled with this reason, and the last check expects the switch to have
  // cleared it.
  options.vision_disabled_reason = "chosen at setup";
  ServerSeams seams;
  // The provider factory returns null, so the test needs no real vision model.
  seams.vision_provider = []() -> std::shared_ptr<VisionProvider> { return nullptr; };
  LumatroveServer srv(options, std::make_shared<Console>(sink), seams);
  // Setup mode is entered by hand, with vision asked for, so that the end of the test can see the
  // switch act on that wish.
  srv.setup().enter_setup("", std::nullopt, "", /*vision_after_setup=*/true);
  const fs::path chosen = dir / "chosen.db";
  make_catalog(chosen);

  // What a request sees while the job managers are being moved, in the middle of the switch.
  std::optional<Json> mid_status, mid_health;
  std::vector<fs::path> moved;
  // The callback writes to locals by reference, so it depends on running before this test returns,
  // which it does from within switch_catalogue. It takes both views a client could poll: the
  // setup-status document and the health payload.
  srv.previews().set_face_scans(std::make_shared<WatchedJobs>([&](const fs::path& path) {
    moved.push_back(path);
    mid_status = util::parse_json(serve_setup_status(srv.setup(), srv.catalogs()).body);
    mid_health = srv.health_payload();
  }));
  srv.setup().switch_catalogue(chosen.string());

  // The manager must be moved exactly once, and to the chosen path.
  EXPECT_EQ(moved, std::vector<fs::path>{chosen});
  // Stops the test here if the callback did not run, as the lines below dereference both
  // optionals.
  ASSERT_TRUE(mid_status && mid_health);
  // Were setup reported as done before the managers had moved, a client could start work while
  // part of the server still pointed at the old path. The pending state must therefore be the last
  // thing to change.
  EXPECT_EQ((*mid_status)["setup_required"], true);
  EXPECT_EQ((*mid_status)["setup_reason"], "first-run");
  EXPECT_TRUE((*mid_status)["catalogue_path"].is_null());
  EXPECT_EQ((*mid_health)["setup_required"], true);

  const Json after = util::parse_json(serve_setup_status(srv.setup(), srv.catalogs()).body);
  EXPECT_EQ(after["setup_required"], false);
  EXPECT_EQ(after["setup_reason"], "");
  EXPECT_EQ(after["catalogue_path"], chosen.string());
  const Row health = srv.health_payload();
  EXPECT_EQ(health["setup_required"], false);
  EXPECT_EQ(health["database"]["basename"], "chosen.db");
  EXPECT_EQ(health["database"]["connected"], true);
  // Vision asked for at setup is turned on by the switch.
  EXPECT_TRUE(srv.vision().enable_vision());
  // The reason must be gone altogether, not left as an empty string.
  EXPECT_EQ(srv.vision().vision_disabled_reason(), std::nullopt);
}

TEST_F(SetupMode, OlderCatalogIsCopiedOnceBeforeItIsMigrated) {
  const fs::path catalog = dir_ / "old.db";
  make_catalog(catalog);
  // Lowers only the recorded version; the tables keep their newest shape. With 17 as the highest
  // row left, the next open takes the catalog for an old one and migrates it.
  auto record_version = [&](int version) {
    db::Connection conn = db::open_db(catalog);
    conn.execute("DELETE FROM schema_version WHERE version > ?", {version});
    conn.commit();
  };
  record_version(17);
  // The name is the whole file name plus the version being left behind, so copies made at
  // different versions do not collide.
  const fs::path backup = dir_ / "old.db.pre-migration-v17.backup";
  // Moved an hour into the past so that a copy that keeps the catalog's time can be told from one
  // stamped with the moment of copying.
  fs::last_write_time(catalog, fs::last_write_time(catalog) - std::chrono::hours(1));
  // Read back instead of computed, because the file system may round the time it was given.
  const auto stamped = fs::last_write_time(catalog);
  ASSERT_EQ(choose("open", catalog).status, 200);
  ASSERT_TRUE(fs::is_regular_file(backup));
  EXPECT_EQ(fs::last_write_time(backup), stamped);
  EXPECT_EQ(fs::status(backup).permissions(), fs::status(catalog).permissions());
  {
    // Opened read-only so that looking at the copy does not change it. Version 17 inside shows
    // that it was taken before the migration and not after.
    db::Connection copy = db::open_db_readonly(backup);
    EXPECT_EQ(copy.scalar("SELECT MAX(version) FROM schema_version"), 17);
  }

  // Opening it again at 17 finds the copy and leaves it alone.
  record_version(17);
  { std::ofstream(backup, std::ios::trunc) << "the first copy"; }
  // Setup is over by now, so this and the next choice have to ask for a switch, even though this
  // one names the catalog already open.
  ASSERT_EQ(choose("open", catalog, true).status, 200);
  std::ifstream kept(backup);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the first copy");

  // A catalog at the newest version gets no copy.
  const fs::path current = dir_ / "current.db";
  // apply_schema leaves the catalog at the newest version, so there is nothing to migrate and
  // hence nothing to protect.
  make_catalog(current);
  ASSERT_EQ(choose("open", current, true).status, 200);
  EXPECT_FALSE(fs::exists(current.string() + ".pre-migration-v" +
                          std::to_string(db::newest_schema_version()) + ".backup"));
}

TEST(FoundCatalogues, OffersTheTwentyNewestSqliteFilesOnly) {
  TempDir dir;
  // One reference time for every stamp keeps the order independent of how fast the files are
  // written.
  const auto now = fs::file_time_type::clock::now();
  auto stamp = [&](const fs::path& path, int seconds_ago) {
    fs::last_write_time(path, now - std::chrono::seconds(seconds_ago));
  };
  // The signature alone is enough for a file to be listed, but such a file holds no catalog to
  // count, which is where the null file_count below comes from.
  const std::string header("SQLite format 3\0", 16);
  make_catalog(dir / "real.db");
  // Stamped only after the catalog is written, because writing sets the time anew.
  stamp(dir / "real.db", 0);
  fs::create_directories(dir / "sub");
  // Thirty seconds puts the link between real.db at 0 and c00 at 60. The target sits in a
  // subfolder, which the search does not enter, so it can only turn up through the link.
  stamp(dir.write("sub/target.db", header), 30);
  fs::create_symlink(dir / "sub" / "target.db", dir / "link.db");  // a link counts by its target
  // c00 is the newest of these; c03 and c07 are not SQLite files.
  for (int i = 0; i < 25; ++i) {
    // Names are padded to two digits, and number 5 gets an upper-case extension to show that the
    // match ignores case.
    const std::string name = (i < 10 ? "c0" : "c") + std::to_string(i) + (i == 5 ? ".DB" : ".db");
    // The age is 60 * (i + 1) seconds, so c00 is 60 seconds old and c17 is 1080; a higher number
    // means an older file.
    stamp(dir.write(name, i == 3 || i == 7 ? "plain text" : header + "pages"), 60 * (i + 1));
  }
  // Given the newest time on purpose: if dot files were considered, this one would head the list
  // and push c17 out.
  stamp(dir.write(".hidden.db", header), 0);

  const std::vector<Row> found = found_catalogues(dir.path());
  std::vector<std::string> names;
  for (const Row& entry : found) names.push_back(entry["name"]);
  // The 20 newest are real.db, link.db and c00 to c17; c03 and c07 are passed over.
  ASSERT_EQ(names.size(), 18u);
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 3),
              ElementsAre("real.db", "link.db", "c00.db"));
  // The limit is applied before the contents are looked at: real.db, link.db and c00 to c17 make
  // 20, and dropping c03 and c07 leaves 18. c18 does not move up to fill a gap.
  EXPECT_EQ(names.back(), "c17.db");
  EXPECT_EQ(found[0]["file_count"], 1);
  // A link is listed under its own name but with the path of the file it resolves to.
  EXPECT_EQ(found[1]["path"], fs::canonical(dir / "sub" / "target.db").string());
  EXPECT_TRUE(found[2]["file_count"].is_null());
  // 16 bytes of signature plus the 5 of "pages".
  EXPECT_EQ(found[2]["size"], 21);
  EXPECT_TRUE(found[2]["modified"].is_number_float());
  EXPECT_EQ(std::count(names.begin(), names.end(), "c05.DB"), 1);
  for (const char* absent : {"c03.db", "c07.db", "c18.db", ".hidden.db", "target.db"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
  }
  // A folder that does not exist gives an empty list and not an exception.
  EXPECT_TRUE(found_catalogues(dir / "no-such-folder").empty());
}

// A running server (not in setup mode) with a catalog open, and work that can be held running.
class SwitchCatalog : public ::testing::Test {
 protected:
  // Both catalogs exist before the server starts, so a test can switch to the second without
  // having to create it.
  SwitchCatalog() : support_env_("LUMATROVE_DATA_DIR", (dir_ / "support").c_str()) {
    make_catalog(first_);
    make_catalog(second_);
    plan_.paths = {"/fake/root/a.txt", "/fake/root/b.txt"};
    plan_.after_records = 1;
    // Keeps a scan running until release_ is set, looking every 10 ms. It also watches the scan's
    // stop signal; without that, a scan told to stop would sit here until the release.
    plan_.hold = [this](const pipeline::StageContext& ctx) {
      while (!release_.wait_for(std::chrono::milliseconds(10))) {
        if (ctx.stop->is_set()) return;
      }
    };
    ServeOptions options;
    options.db_path = first_.string();
    options.safe_mode = true;
    ServeSeams seams;
    seams.state.scan_stages = testing::fake_factory(plan_);
    server_.emplace(options, seams);
  }
  ~SwitchCatalog() override {
    // The release has to come before the wait: a scan still held would never end and the
    // destructor would hang.
    release_.set();
    server_->state().scans().manager().wait_for_scan_thread();
  }

  std::uint16_t port() const { return server_->port(); }
  // Asks the server which catalog it is on, so a test sees the effect of a switch and not just the
  // reply to it.
  std::string db_path() { return get(port(), "/status").json()["db_path"].get<std::string>(); }

  TempDir dir_;
  ScopedEnv support_env_;
  // The initialisers of first_ and second_ use dir_, so they must stay below it.
  const fs::path first_ = dir_ / "first.db";
  const fs::path second_ = dir_ / "second.db";
  testing::FakePlan plan_;
  util::Signal release_;
  // Declared last so that it is destroyed first, while plan_ and release_, which a scan's hold
  // uses, still exist.
  std::optional<testing::RunningServer> server_;
};

TEST_F(SwitchCatalog, OutsideSetupOnlyARequestThatAsksForASwitchSwitches) {
  // body_for adds no "switch" key. The request is otherwise the same as the one below that
  // succeeds, so the missing key alone explains the refusal.
  const testing::HttpReply plain =
      post(port(), "/setup/catalogue", body_for("open", second_.string()));
  EXPECT_EQ(plain.status, 409);
  EXPECT_EQ(plain.json()["code"], "switch-not-requested");
  EXPECT_TRUE(plain.json()["error"].is_string());
  // The refusal must also have left the server on its first catalog.
  EXPECT_EQ(db_path(), first_.string());

  const testing::HttpReply asked = post(
      port(), "/setup/catalogue",
      util::dumps(Json{{"action", "open"}, {"path", second_.string()}, {"switch", true}}));
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(db_path(), second_.string());
}

// A job manager whose worker is busy.
class BusyJobs : public util::CatalogJobs {
 public:
  void request_stop() override {}
  // The worker is alive and, by join_for below, does not end within any wait, so the only way out
  // for a switch is to refuse.
  bool thread_alive() const override { return true; }
  bool join_for(std::chrono::milliseconds) override { return false; }
  // Fails the test if the switch moves a manager whose worker is still running on the old catalog.
  void retarget(const fs::path&) override { ADD_FAILURE() << "a busy job was retargeted"; }
};

TEST_F(SwitchCatalog, RefusedWhileWorkRunsOnTheOpenCatalog) {
  const std::string ask_open =
      util::dumps(Json{{"action", "open"}, {"path", second_.string()}, {"switch", true}});
  // The "new" folder does not exist, which makes the order of the server's steps visible: it has
  // to check for running work before it makes folders.
  const std::string ask_create = util::dumps(
      Json{{"action", "create"}, {"path", (dir_ / "new" / "c.db").string()}, {"switch", true}});
  // Pairs the start of one kind of work with its end, so that each kind can be tried alone.
  struct Work {
    const char* name;
    std::function<void()> start;
    std::function<void()> end;
  };
  PreviewJobService& previews = server_->state().previews();
  const std::vector<Work> works = {
      {"scan",
       [&] { ASSERT_EQ(post(port(), "/scan", R"({"path": ")" + dir_.path().string() + "\"}").status, 200); },
       [&] {
         // Same order as in the destructor: let the held scan go, then wait until its thread has
         // finished, or the next case would still be refused because of the scan.
         release_.set();
         server_->state().scans().manager().wait_for_scan_thread();
       }},
      {"preview job", [&] { previews.set_preview_jobs(std::make_shared<BusyJobs>()); },
       [&] { previews.set_preview_jobs(nullptr); }},
      {"face scan", [&] { previews.set_face_scans(std::make_shared<BusyJobs>()); },
       [&] { previews.set_face_scans(nullptr); }},
  };
  // Each kind of work ends before the next starts, so every refusal has just one possible cause.
  for (const Work& work : works) {
    SCOPED_TRACE(work.name);
    work.start();
    for (const std::string& body : {ask_open, ask_create}) {
      const testing::HttpReply refused = post(port(), "/setup/catalogue", body);
      EXPECT_EQ(refused.status, 409) << refused.body;
      EXPECT_EQ(refused.json()["code"], "busy");
      EXPECT_TRUE(refused.json()["error"].is_string());
    }
    EXPECT_EQ(db_path(), first_.string());
    EXPECT_FALSE(fs::exists(dir_ / "new")) << "a refused switch made the folder";
    work.end();
  }
  // The very request refused above succeeds once nothing is running, so the work was the reason
  // for the refusals.
  EXPECT_EQ(post(port(), "/setup/catalogue", ask_open).status, 200);
}

}  // namespace
}  // namespace lumatrove::server
