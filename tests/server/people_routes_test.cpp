// The people, face-scan and people-tag routes against a real server.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/people/face_store.h"
#include "lumatrove/people/people_tags.h"
#include "lumatrove/system/paths.h"
#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/scripted_faces.h"
#include "tests/support/wait.h"

namespace lumatrove::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ties the two ends together: the engine is registered under this slug, and start() passes the
// same slug as LT_FACE_PROVIDER to select it.
constexpr const char* kSlug = "scripted-people-routes";

// One scripted engine for the whole test binary, reached through the registry by its slug.
std::shared_ptr<ScriptedFaceProvider>& scripted() {
  // The first call makes the engine and registers it, once per process. The registered factory
  // calls scripted() again, so the server gets the very object whose script and gate the tests
  // change. The factory must not run during registration, because the static would then be entered
  // again while it is still being initialised.
  static auto provider = [] {
    auto made = std::make_shared<ScriptedFaceProvider>();
    people::register_provider(kSlug, [] { return scripted(); });
    return made;
  }();
  return provider;
}

// Runs the routes over HTTP against a real server on a catalog made for each test. The usual order
// is to add photos, script the faces by file name, start the server, give consent, start a scan
// and wait for it. The catalog is new for each test, but the face store, the tag store, the config
// file and the scripted engine are shared, so SetUp has to bring them back to a known state.
class PeopleRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stores and the config live in the sandbox's home, shared by the tests of one run.
    people::delete_faces_db();
    people::delete_store_files(people::resolve_people_tags_db_path());
    // Removing the config also withdraws a consent given by an earlier test. The error_code
    // overload reports a failure without throwing.
    std::error_code ec;
    fs::remove(paths::config_path(), ec);
    // The engine outlives each test. A script left behind would add faces to a later scan, and a
    // gate left closed would hold its worker.
    auto& provider = scripted();
    provider->script.clear();
    provider->set_gated(false);
    provider->available = true;
  }

  // The face environment is handed in through the seams, so the process's own variables stay
  // untouched. Without an argument the scripted engine is chosen; Env{} stands for an unset
  // variable.
  std::unique_ptr<RunningServer> start(Env face_env = {{"LT_FACE_PROVIDER", kSlug}}) {
    server::ServeOptions options;
    options.db_path = catalog.db_path().string();
    server::ServeSeams seams;
    seams.state.face_env = std::move(face_env);
    return std::make_unique<RunningServer>(options, seams);
  }
  // The name becomes the last part of the path, and the same name is the key under which a test
  // scripts the faces.
  std::int64_t photo(const std::string& name, std::int64_t mtime) {
    return catalog.add_file({.path = "/vol/photos/" + name,
                             .modified_at = mtime,
                             .mime_type = std::string("image/jpeg"),
                             .status = std::string("extracted")});
  }
  // Polls until the state is no longer "running" and returns the last status read. A cancelled
  // scan ends the wait just as a finished one does, so callers check the state or the counts
  // themselves.
  static Json wait_scan(std::uint16_t port) {
    Json status;
    testing::wait_until([&] {
      status = get(port, "/enrichment/faces/status").json();
      return status["state"] != "running";
    });
    return status;
  }

  CatalogFixture catalog;
};

TEST_F(PeopleRoutes, TheScanWaitsForConsentAndTheEngineFollowsTheEnvironment) {
  {
    // This server lives in an inner block and is gone before the second one starts, so the consent
    // seen there has to come from disk.
    auto srv = start(Env{});  // LT_FACE_PROVIDER unset: the face engine, without weights here
    const auto port = srv->port();
    Json status = get(port, "/enrichment/faces/status").json();
    EXPECT_EQ(status["state"], "never-run");
    EXPECT_EQ(status["enabled"], false);
    // Before consent the null engine is reported, even though the environment already selects the
    // real one. The same request names the real model once consent is given.
    EXPECT_EQ(status["model_name"], "null/none");

    auto reply = post(port, "/enrichment/faces/start");
    EXPECT_EQ(reply.status, 409);
    // Several refusals share status 409, and the code member tells them apart: consent-required
    // here, unavailable and busy further on.
    EXPECT_EQ(reply.json()["code"], "consent-required");
    EXPECT_THAT(reply.json()["error"].get<std::string>(), StartsWith("Face recognition is off."));

    // Two different failures: "{nope" is not JSON at all, while "[true]" parses but is not an
    // object.
    EXPECT_EQ(post(port, "/enrichment/faces/consent", "{nope").status, 400);
    EXPECT_EQ(post(port, "/enrichment/faces/consent", "[true]").json()["error"],
              "Body must be a JSON object.");
    reply = post(port, "/enrichment/faces/consent", R"({"enabled": true})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["enabled"], true);
    // Reads the config file to show that consent is saved at once and not just held in memory.
    EXPECT_EQ(paths::load_app_config()["face_recognition_enabled"], true);

    reply = post(port, "/enrichment/faces/start");
    EXPECT_EQ(reply.status, 409);
    // With consent given, the start request gets as far as the engine and fails on the missing
    // weights instead.
    EXPECT_EQ(reply.json()["code"], "unavailable");
    EXPECT_THAT(reply.json()["error"].get<std::string>(),
                StartsWith("face model weights not found; searched: "));
    status = get(port, "/enrichment/faces/status").json();
    EXPECT_EQ(status["model_name"], "facenet/mtcnn+vggface2-512");
    EXPECT_EQ(status["enabled"], true);

    // A catalog switch points later scans at the new catalog.
    srv->state().previews().retarget(catalog.dir() / "other.db");
    EXPECT_EQ(srv->state().faces().manager()->db_path(), catalog.dir() / "other.db");
  }
  // The consent is read back at the next start; "none" keeps the null engine.
  auto srv = start(Env{{"LT_FACE_PROVIDER", " None "}});
  const Json status = get(srv->port(), "/enrichment/faces/status").json();
  EXPECT_EQ(status["enabled"], true);
  // " None " is trimmed and compared without regard to case. Consent is on here, so the null
  // engine comes from the setting and not from a lack of consent.
  EXPECT_EQ(status["model_name"], "null/none");
}

TEST_F(PeopleRoutes, AScanFillsPeopleThatAreListedShownAndNamed) {
  const auto both = photo("both.jpg", 1700000000);
  const auto ann = photo("ann.jpg", 1720000000);
  // The vectors decide the grouping. {1, 0} and {0, 1} are at right angles, so both.jpg holds two
  // people. {0.9, 0.1} points almost the same way as {1, 0}, so the face in ann.jpg joins the
  // first of them.
  scripted()->script["both.jpg"] = {{scripted_face({1, 0}), scripted_face({0, 1})}, {}};
  scripted()->script["ann.jpg"] = {{scripted_face({0.9f, 0.1f})}, {}};
  auto srv = start();
  const auto port = srv->port();
  // The number 1 is accepted as true here.
  ASSERT_EQ(post(port, "/enrichment/faces/consent", R"({"enabled": 1})").status, 200);
  auto reply = post(port, "/enrichment/faces/start");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["started"], true);
  const Json status = wait_scan(port);
  EXPECT_EQ(status["state"], "done");
  // Two faces in both.jpg and one in ann.jpg make three, grouped into two people.
  EXPECT_EQ(status["faces_found"], 3);
  EXPECT_EQ(status["clusters_touched"], 2);

  Json list = get(port, "/people").json();
  EXPECT_EQ(list["sort"], "most_photos");
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["people"][0]["display_name"], "Unknown #1");
  // Counts photos: the first person is in both.jpg and ann.jpg, the second in one photo, which
  // puts the first on top of most_photos.
  EXPECT_EQ(list["people"][0]["image_count"], 2);
  EXPECT_EQ(list["people"][0]["thumbnail_url"], "/thumbnail/" + std::to_string(both));
  // The sort name is matched without regard to case, and an unknown one falls back to most_photos
  // with no error.
  EXPECT_EQ(get(port, "/people?sort=Newest").json()["sort"], "newest");
  EXPECT_EQ(get(port, "/people?sort=size").json()["sort"], "most_photos");

  const Json detail = get(port, "/people/1").json();
  ASSERT_EQ(detail["files"].size(), 2u);
  // The files run from older to newer: both.jpg is from 2023 and ann.jpg from 2024, which also
  // gives the timeline its two entries.
  EXPECT_EQ(detail["files"][1]["file_id"], ann);
  EXPECT_EQ(detail["files"][1]["thumbnail_url"], "/thumbnail/" + std::to_string(ann));
  // The second person co-occurs through both.jpg, the one photo that shows them together.
  EXPECT_EQ(detail["co_occurring"][0]["display_name"], "Unknown #2");
  EXPECT_EQ(detail["timeline"].size(), 2u);

  reply = post(port, "/people/1/name", R"({"name": "  Ann  "})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["name"], "Ann");
  EXPECT_EQ(get(port, "/people?sort=alphabetical").json()["people"][0]["display_name"], "Ann");
  // A name of nothing but blanks clears the stored name, and the numbered label comes back.
  reply = post(port, "/people/1/name", R"({"name": "   "})");
  EXPECT_TRUE(reply.json()["name"].is_null());
  EXPECT_EQ(reply.json()["display_name"], "Unknown #1");

  struct Case {
    std::string method, target, body;
    long status;
    std::string error;
  };
  // For GET, whatever follows /people/ is taken as the id, so "1/name" is an invalid id and not an
  // unknown route. The POST to person 99 has an empty body and still answers 404, not a JSON
  // error.
  for (const Case& c : std::vector<Case>{
           {"GET", "/people/abc", "", 400, "Invalid person id."},
           {"GET", "/people/1/name", "", 400, "Invalid person id."},
           {"GET", "/people/99", "", 404, "Person not found."},
           {"POST", "/people/x/name", "{}", 400, "Invalid person id."},
           {"POST", "/people/99/name", "", 404, "Person not found."},
           {"POST", "/people/1/name", "[1]", 400, "Body must be a JSON object."},
       }) {
    reply = http(port, c.method, c.target, {c.body, {}});
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.json()["error"], c.error) << c.target;
  }
  EXPECT_THAT(post(port, "/people/1/name", "{x").json()["error"].get<std::string>(),
              StartsWith("Invalid JSON: "));
}

TEST_F(PeopleRoutes, WhileAScanRunsConsentAndResetAreBusyAndShutDownJoinsTheWorker) {
  photo("a.jpg", 1700000000);
  photo("b.jpg", 1700000000);
  scripted()->script["a.jpg"] = {{scripted_face({1, 0})}, {}};
  auto srv = start();
  const auto port = srv->port();
  ASSERT_EQ(post(port, "/enrichment/faces/consent", R"({"enabled": true})").status, 200);
  // The gate is closed before the scan starts, so the worker is held inside the engine and the
  // scan can't finish while the busy answers are checked.
  scripted()->set_gated(true);
  // The counter is never reset between tests, so the wait is relative to its value now.
  const int before = scripted()->calls.load();
  ASSERT_EQ(post(port, "/enrichment/faces/start").status, 200);
  // Returns once the worker has reached the engine. Without it the requests below could arrive
  // before the scan is really under way.
  scripted()->wait_calls(before + 1);

  auto reply = post(port, "/enrichment/faces/start");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.json()["code"], "busy");
  reply = post(port, "/enrichment/faces/consent", R"({"enabled": false})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.json()["code"], "busy");
  // The refused request must leave the consent as it was.
  EXPECT_EQ(get(port, "/enrichment/faces/status").json()["enabled"], true);
  reply = post(port, "/enrichment/faces/reset");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.json()["code"], "busy");

  // Shut-down cancels the scan and waits for its worker, which ends once that wait has begun.
  bool waited = false;
  // The gate opens from inside the shut-down, when stop() is about to join the worker. Opened
  // earlier, the scan could finish before it is cancelled; never opened, the join would wait for a
  // worker that is still held.
  srv->state().faces().manager()->on_waiting_to_join([&] {
    waited = true;
    scripted()->set_gated(false);
  });
  srv->stop();
  // Clears the hook because it refers to waited by reference, and waited is destroyed before srv.
  srv->state().faces().manager()->on_waiting_to_join({});
  EXPECT_TRUE(waited);
  // Opens the gate again in case the hook never ran, so that no worker stays blocked when the
  // server is destroyed.
  scripted()->set_gated(false);
  EXPECT_THAT(srv->output(), HasSubstr("faces=stopped"));
  // The manager still answers after the stop, and the state is "cancelled" rather than "done".
  EXPECT_EQ(srv->state().faces().manager()->status().state, "cancelled");
}

TEST_F(PeopleRoutes, ResetDeletesTheStoreWithItsCompanionsAndForgetsTheLastScan) {
  photo("a.jpg", 1700000000);
  scripted()->script["a.jpg"] = {{scripted_face({1, 0})}, {}};
  auto srv = start();
  const auto port = srv->port();
  // Cancelling with no scan running is not an error and gives the same answer.
  EXPECT_EQ(post(port, "/enrichment/faces/cancel").json()["cancelling"], true);
  ASSERT_EQ(post(port, "/enrichment/faces/consent", R"({"enabled": true})").status, 200);
  ASSERT_EQ(post(port, "/enrichment/faces/start").status, 200);
  ASSERT_EQ(wait_scan(port)["faces_found"], 1);
  const fs::path store = people::resolve_faces_db_path();
  // SQLite finds these companions by name beside the database, so one left over could be applied
  // to a new store created at the same path. The stale files are planted to show that reset
  // removes each of them along with the store.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::ofstream(store.string() + suffix) << "stale";
  }
  auto reply = post(port, "/enrichment/faces/reset");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["deleted"], true);
  // The empty suffix stands for the store file itself.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(store.string() + suffix)) << suffix;
  }
  const Json status = get(port, "/enrichment/faces/status").json();
  EXPECT_EQ(status["state"], "never-run");
  EXPECT_EQ(status["faces_found"], 0);
  // Reset deletes face data but not the consent, which is kept in the config.
  EXPECT_EQ(status["enabled"], true);
  // Listing people without a store gives an empty list and not an error.
  EXPECT_EQ(get(port, "/people").json()["count"], 0);
}

TEST_F(PeopleRoutes, StoresOfAnotherCatalogAreNotAppliedToThisCatalogsFiles) {
  const auto file = photo("a.jpg", 1700000000);
  {
    // Both stores hold rows for a file id that does exist in this catalog, so nothing but the
    // recorded catalog path shows that they belong elsewhere. The block closes both connections
    // before the server starts.
    auto faces = people::open_faces_db();
    people::bind_store_to_catalog(faces, "/elsewhere/catalog.db");
    const auto cluster = people::create_cluster(faces);
    people::add_face_instance(faces, {.cluster_id = cluster, .file_id = file});
    auto tags = people::open_people_tags_db();
    people::bind_store_to_catalog(tags, "/elsewhere/catalog.db");
    people::assign_person_to_file(tags, people::get_or_create_person(tags, "Ann").id, file);
  }
  auto srv = start();
  const auto port = srv->port();
  const Json list = get(port, "/people").json();
  EXPECT_EQ(list["count"], 0);
  // The list still answers with a body, empty and with a notice, whereas a single person is
  // refused with 409.
  EXPECT_EQ(list["code"], "other-catalog");
  EXPECT_THAT(list["notice"].get<std::string>(), HasSubstr("another catalog"));
  EXPECT_EQ(get(port, "/people/1").status, 409);

  const Json detail = get(port, "/files/" + std::to_string(file)).json();
  // A null here means the tags can't be told, unlike the empty array of a file that has none. The
  // rest of the file's detail is still served.
  EXPECT_TRUE(detail["people"].is_null());
  EXPECT_THAT(detail["people_notice"].get<std::string>(), HasSubstr("another catalog"));
  auto reply = get(port, "/file-people/" + std::to_string(file));
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.json()["code"], "other-catalog");
  // Writing is refused too; otherwise a tag for this catalog's file would land in the other
  // catalog's store.
  reply = post(port, "/file-people/" + std::to_string(file), R"({"name": "Bo"})");
  EXPECT_EQ(reply.status, 409);

  // Once the face data is deleted, a scan makes the store this catalog's.
  ASSERT_EQ(post(port, "/enrichment/faces/reset").status, 200);
  ASSERT_EQ(post(port, "/enrichment/faces/consent", R"({"enabled": true})").status, 200);
  ASSERT_EQ(post(port, "/enrichment/faces/start").status, 200);
  EXPECT_EQ(wait_scan(port)["state"], "done");
  EXPECT_FALSE(get(port, "/people").json().contains("code"));
}

TEST_F(PeopleRoutes, TagsAreAddedOnceListedForCompletionAndRemoved) {
  const auto file = photo("a.jpg", 1700000000);
  const auto other = photo("b.jpg", 1700000000);
  auto srv = start();
  const auto port = srv->port();
  const std::string at = "/file-people/" + std::to_string(file);
  // A file nobody has tagged gives an empty array, not null.
  EXPECT_EQ(get(port, at).json()["people"], Json::array());

  auto reply = post(port, at, R"({"name": "Grandma", "relationship": "grandmother"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["person"]["created"], true);
  EXPECT_EQ(reply.json()["people"][0]["name"], "Grandma");
  EXPECT_EQ(reply.json()["people_known"].size(), 1u);
  const auto person = reply.json()["person"]["id"].get<std::int64_t>();

  // Names are matched after trimming and without regard to case, so this is the same person. The
  // message uses the stored spelling, "Grandma".
  reply = post(port, at, R"({"name": "  grandma "})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.json()["error"], "Grandma is already tagged on this file.");
  // A known person on a new file with a new relationship changes it everywhere; blanks keep it.
  reply = post(port, "/file-people/" + std::to_string(other),
               R"({"name": "GRANDMA", "relationship": "  nan  "})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["person"]["created"], false);
  // Read through the first file, though the change came with a tag on the second: the relationship
  // belongs to the person, not to the tag. "nan" is trimmed but otherwise kept as ordinary text.
  EXPECT_EQ(get(port, at).json()["people"][0]["relationship"], "nan");
  const Json detail = get(port, "/files/" + std::to_string(file)).json();
  EXPECT_EQ(detail["people"][0]["name"], "Grandma");
  EXPECT_EQ(detail["people_known"][0]["relationship"], "nan");

  reply = post(port, at, R"({"name": "Bob", "relationship": "   "})");
  EXPECT_EQ(reply.status, 200);
  // For a new person, a blank relationship is stored as none.
  EXPECT_TRUE(reply.json()["person"]["relationship"].is_null());
  // The prefix matches without regard to case: "gr" finds Grandma and leaves out Bob.
  EXPECT_EQ(get(port, "/people-tags?prefix=gr").json()["count"], 1);
  // A limit that is not a number is ignored, so both people come back.
  EXPECT_EQ(get(port, "/people-tags?limit=x").json()["count"], 2);

  struct Case {
    std::string method, target, body;
    long status;
    std::string error;
  };
  // The long values are one character over their limits, 121 for a name and 81 for a relationship.
  // The DELETE rows separate a path of the wrong shape, an id of zero and a well-formed id that is
  // simply not tagged, which alone gives 404.
  for (const Case& c : std::vector<Case>{
           {"GET", "/file-people/0", "", 400, "Invalid file id: '0'"},
           {"POST", "/file-people/abc", "{}", 400, "Invalid file id: 'abc'"},
           {"POST", at, "{}", 400, "A person name of 1-120 characters is required."},
           {"POST", at, R"({"name": ")" + std::string(121, 'a') + R"("})", 400,
            "A person name of 1-120 characters is required."},
           {"POST", at, R"({"name": "Al", "relationship": ")" + std::string(81, 'r') + R"("})",
            400, "Relationship must be at most 80 characters."},
           {"POST", at, "[]", 400, "Body must be a JSON object."},
           {"DELETE", at + "/1/2", "", 400, "Expected /file-people/<file_id>/<person_id>."},
           {"DELETE", at, "", 400, "Expected /file-people/<file_id>/<person_id>."},
           {"DELETE", at + "/0", "", 400, "file_id and person_id must be positive integers."},
           {"DELETE", at + "/999", "", 404, "That person is not tagged on this file."},
       }) {
    reply = http(port, c.method, c.target, {c.body, {}});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.json()["error"], c.error) << c.method << " " << c.target;
  }

  reply = http(port, "DELETE", at + "/" + std::to_string(person));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["removed"], true);
  // Removing a tag answers with the people left on the file, so a client needs no second request.
  EXPECT_EQ(reply.json()["people"][0]["name"], "Bob");
  EXPECT_EQ(get(port, "/people-tags").json()["count"], 2);  // the person stays
}

TEST_F(PeopleRoutes, TagsOnFilesTheCatalogDoesNotHoldAreRefused) {
  // Gives the catalog one file, so the refusals below are about the id and not about an empty
  // catalog.
  photo("a.jpg", 1700000000);
  auto srv = start();
  const auto port = srv->port();
  // The second id is the largest signed 64-bit value, 2^63 - 1. It still parses as a number, so it
  // must get the same "No file" answer as an ordinary unknown id.
  for (const std::string id : {"999999", "9223372036854775807"}) {
    SCOPED_TRACE(id);
    const auto reply = post(port, "/file-people/" + id, R"({"name": "Grandma"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["error"], "No file with id=" + id +
                                         " in the catalog: people are tagged on catalogued "
                                         "files only.");
  }
  EXPECT_EQ(get(port, "/people-tags").json()["count"], 0);  // nobody was made on the way
}

TEST_F(PeopleRoutes, AFileDetailAnswersWithoutPeopleWhenTheTagStoreCannotBeOpened) {
  const auto file = photo("a.jpg", 1700000000);
  const fs::path store = people::resolve_people_tags_db_path();
  // A folder at the store's path makes opening it fail while the path still exists, which differs
  // from the plain case of no store yet.
  fs::create_directories(store);  // a folder where the file should be
  auto srv = start();
  const auto reply = get(srv->port(), "/files/" + std::to_string(file));
  // Removed before the ASSERT, which would leave the test early and let the folder block the tag
  // store of the tests that follow.
  fs::remove_all(store);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The file's people are null because they could not be read, while the list of known names falls
  // back to an empty array.
  EXPECT_TRUE(reply.json()["people"].is_null());
  EXPECT_EQ(reply.json()["people_known"], Json::array());
}

}  // namespace
}  // namespace lumatrove::testing
