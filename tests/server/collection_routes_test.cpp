// The collection routes through a running server: the first sidebar, refusals, static and
// dynamic runs, updates, exports, a failed delete, and a store kept across a catalog switch.
#include <gtest/gtest.h>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/sidecar_store.h"
#include "lumatrove/feedback/feedback_store.h"
#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;
using testing::HttpReply;

// The user's stores live in the home folder, which the tests of one process share: each test
// starts without them.
struct FreshUserStores {
  // Deletes both stores at the paths the program itself resolves, so the tests and the server mean
  // the same files.
  FreshUserStores() {
    db::delete_sidecar_store(collections::resolve_collections_db_path());
    db::delete_sidecar_store(feedback::resolve_feedback_db_path());
  }
};

class CollectionRoutes : public ::testing::Test {
 protected:
  // Must stay above the server member: members are built in the order they are declared, so the
  // old stores are gone before the server starts.
  FreshUserStores fresh_stores;
  // Adds a cataloged file together with its searchable text. The text is what a collection's query
  // can match, and the returned id is what static collections list.
  std::int64_t doc(const std::string& path, const std::string& text) {
    testing::FileSpec spec;
    spec.path = path;
    spec.mime_type = "image/jpeg";
    const std::int64_t id = srv.catalog.add_file(spec);
    srv.catalog.add_fts(id, text);
    return id;
  }
  // Creates a collection through the route rather than in the store, so the server's own checks
  // apply. Anything but 201 is recorded as a failure together with the server's message.
  std::int64_t create(const std::string& body) {
    const HttpReply reply = testing::post(srv.port(), "/collections", body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json()["id"];
  }
  HttpReply del(const std::string& target) { return testing::http(srv.port(), "DELETE", target); }
  // Relies on Favorites being the first built-in, and is not a pure look-up: listing the sidebar
  // creates Favorites if the store does not have it yet.
  std::int64_t favorites_id() { return srv.ok("/collections")["builtins"][0]["id"]; }

  ArchiveServer srv;
};

TEST_F(CollectionRoutes, TheFirstSidebarShowsTheBuiltinsAndMakesFavoritesOnce) {
  const Json first = srv.ok("/collections");
  EXPECT_EQ(testing::object_keys(first),
            (std::vector<std::string>{"builtins", "collections", "folders", "count"}));
  std::vector<std::string> names;
  for (const Json& b : first["builtins"]) names.push_back(b["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Favorites", "Recent Imports", "Unsorted",
                                             "Duplicates", "Unsupported Files"}));
  // Favorites exists by now, yet the count stays 0, so built-ins are not part of it.
  EXPECT_EQ(first["count"], 0);
  EXPECT_TRUE(first["builtins"][0]["id"].is_number_integer());
  // Favorites has an id of its own, while Recent Imports, next in the list, is shown without one.
  EXPECT_TRUE(first["builtins"][1]["id"].is_null());
  // A second listing must find the Favorites made by the first, not make another.
  EXPECT_EQ(srv.ok("/collections")["builtins"][0]["id"], first["builtins"][0]["id"]);
}

TEST_F(CollectionRoutes, RefusalsCarryTheirStatusAndMessage) {
  create(R"({"name": "Trips"})");
  const std::int64_t beach = create(R"({"name": "Beach", "parent": "Trips"})");
  const std::string fav = std::to_string(favorites_id());
  struct Case {
    std::string method, target, body;
    long status;
    std::string error;
  };
  // The cases share one store and run in order. The name clashes depend on the two collections
  // created above: Trips at the top level and Beach inside the folder Trips.
  const std::vector<Case> cases = {
      {"GET", "/collections/abc", "", 400, "Invalid collection id."},
      {"GET", "/collections/abc/results", "", 400, "Invalid collection id."},
      {"POST", "/collections/x/members", "{}", 400, "Invalid collection id."},
      {"GET", "/collections/999", "", 404, "Collection not found."},
      {"GET", "/collections/999/export", "", 404, "Collection not found."},
      {"POST", "/collections/999", "{}", 404, "Collection not found."},
      {"DELETE", "/collections/999", "", 404, "Collection not found."},
      {"POST", "/collections", "[1]", 400, "Body must be a JSON object."},
      {"POST", "/collections", R"({"name": "  "})", 400, "\"name\" is required."},
      {"POST", "/collections", "", 400, "\"name\" is required."},
      {"DELETE", "/collections/" + fav, "", 403, "Built-in collections cannot be deleted."},
      // Names clash within a folder whatever their letter case.
      {"POST", "/collections", R"({"name": "TRIPS"})", 409,
       "A collection named 'TRIPS' already exists."},
      {"POST", "/collections", R"({"name": "beach", "parent": "Trips"})", 409,
       "A collection named 'beach' already exists in 'Trips'."},
      {"POST", "/collections/" + std::to_string(beach), R"({"name": "Trips", "parent": ""})",
       409, "A collection with that name already exists here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const HttpReply reply = testing::http(srv.port(), c.method, c.target, {c.body, {}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error);
  }
  // Kept out of the table because the rest of this message depends on the parser. Searching
  // backwards from position 0 makes it a test of the prefix alone.
  const HttpReply bad = testing::post(srv.port(), "/collections", "{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);
  // The same name inside a folder sits beside the top-level one.
  EXPECT_EQ(testing::post(srv.port(), "/collections", R"({"name": "Trips", "parent": "Trips"})")
                .status,
            201);
}

TEST_F(CollectionRoutes, AStaticRunAnswersTheMembersTheCatalogStillHolds) {
  const std::int64_t a = doc("/vol/pics/one.jpg", "one");
  const std::int64_t b = doc("/vol/pics/two.jpg", "two");
  const std::int64_t c = doc("/vol/pics/three.jpg", "three");
  testing::FileSpec leaving;
  leaving.path = "/vol/pics/gone.jpg";
  const std::int64_t gone = srv.catalog.add_file(leaving);
  // The list mixes a number, digits in quotes, the text "x" and the id of a file about to leave.
  // The quoted id counts as an id and "x" is passed over without failing the request.
  const HttpReply made = testing::post(
      srv.port(), "/collections",
      R"({"name": "Picks", "kind": "static", "file_ids": [)" + std::to_string(a) + R"(, ")" +
          std::to_string(b) + R"(", "x", )" + std::to_string(gone) + "]}");
  ASSERT_EQ(made.status, 201) << made.body;
  // A member whose file then leaves the catalog keeps its row.
  srv.catalog.conn().execute("DELETE FROM files WHERE id = ?", {gone});
  // Until the commit, other connections to the catalog would still see the deleted file.
  srv.catalog.conn().commit();
  const std::int64_t id = made.json()["id"];
  EXPECT_EQ(made.json()["kind"], "static");
  const std::string base = "/collections/" + std::to_string(id);

  const HttpReply edit = testing::post(
      srv.port(), base + "/members",
      R"({"add": ["nope", )" + std::to_string(c) + R"(], "remove": [)" + std::to_string(a) + "]}");
  ASSERT_EQ(edit.status, 200) << edit.body;
  // The members were a, b and gone. Adding c and removing a leaves b, c and gone, and "nope" is
  // passed over.
  EXPECT_EQ(edit.json()["member_count"], 3);  // b, c and the id the catalog lacks

  const Json run = srv.ok(base + "/results");
  // The run leaves out the member without a file, so it shows 2 where the member count says 3. The
  // order is b then c, which the checks on the first result rely on.
  EXPECT_EQ(testing::result_ids(run), (std::vector<std::int64_t>{b, c}));
  EXPECT_EQ(run["count"], 2);
  EXPECT_EQ(run["other_catalog"], false);
  const Json& first = run["results"][0];
  EXPECT_EQ(first["path"], "/vol/pics/two.jpg");
  EXPECT_EQ(first["filename"], "two.jpg");
  // Nothing was searched, so there is no score to give, and the collection itself is named as the
  // source.
  EXPECT_TRUE(first["score"].is_null());
  EXPECT_EQ(first["matched_sources"], Json::array({"collection"}));
  EXPECT_EQ(first["thumbnail_url"], "/thumbnail/" + std::to_string(b));
  // A limit of 0 is raised to 1 rather than meaning no results or no limit.
  EXPECT_EQ(srv.ok(base + "/results?limit=0")["count"], 1);

  // The definition carries the member ids ascending, never paths.
  const HttpReply exported = testing::get(srv.port(), base + "/export");
  EXPECT_EQ(exported.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(exported.headers.at("content-disposition"),
            "attachment; filename=\"collection_" + std::to_string(id) + ".json\"");
  // The newline and two spaces are part of the search, so the export has to be indented text and
  // not one compact line.
  EXPECT_NE(exported.body.find("\n  \"schema\": \"lumatrove.collection/1\""), std::string::npos);
  // Unlike the run, the export keeps the id whose file is gone. The files were added in the order
  // b, c, gone, so this is ascending.
  EXPECT_EQ(exported.json()["file_ids"], (Json::array({b, c, gone})));
  EXPECT_EQ(exported.body.find("/vol/"), std::string::npos);
}

TEST_F(CollectionRoutes, ADynamicRunSearchesItsQueryAndAnUpdateMovesAndRenames) {
  const std::int64_t a = doc("/vol/cafe/espresso.jpg", "coffee espresso");
  doc("/vol/tea.jpg", "green tea");
  // No collection named Food exists: a parent is a folder name and needs no collection behind it.
  const std::int64_t id = create(R"({"name": "Coffee", "query": "coffee", "parent": "Food"})");
  const std::string base = "/collections/" + std::to_string(id);
  EXPECT_EQ(testing::result_ids(srv.ok(base + "/results")), (std::vector<std::int64_t>{a}));
  // A query of one person naming nobody: no files.
  const std::int64_t who = create(R"({"name": "Ann", "query": "person:Ann"})");
  EXPECT_EQ(srv.ok("/collections/" + std::to_string(who) + "/results")["count"], 0);

  // A null parent means "leave it as it is", so the collection stays in Food, and the number 1 is
  // taken as true.
  HttpReply r = testing::post(srv.port(), base, R"({"parent": null, "pinned": 1})");
  EXPECT_EQ(r.json()["parent"], "Food");
  EXPECT_EQ(r.json()["pinned"], true);
  // Empty text is what moves a collection to the top level, shown as a null parent. For pinned,
  // unlike for the parent, null does change the value: it turns it off.
  r = testing::post(srv.port(), base, R"({"parent": "", "name": "Beans", "pinned": null})");
  EXPECT_TRUE(r.json()["parent"].is_null());
  EXPECT_EQ(r.json()["name"], "Beans");
  EXPECT_EQ(r.json()["pinned"], false);

  const std::string fav = "/collections/" + std::to_string(favorites_id());
  // A built-in accepts the new icon but keeps its name, and the request still succeeds, so a
  // caller has to read the answer to learn which part took effect.
  r = testing::post(srv.port(), fav, R"({"name": "Stars", "icon": "*"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["name"], "Favorites");
  EXPECT_EQ(r.json()["icon"], "*");

  const Json all = testing::get(srv.port(), "/collections/export").json();
  EXPECT_EQ(all["schema"], "lumatrove.collections/1");
  // Beans, which was Coffee, and Ann.
  ASSERT_EQ(all["collections"].size(), 2u);  // built-ins excluded
}

TEST_F(CollectionRoutes, MembersThatNameNoCatalogedFileLoopsAndUnknownKindsAreRefused) {
  const std::int64_t a = doc("/vol/pics/one.jpg", "one");
  const std::int64_t picks = create(R"({"name": "Picks", "kind": "static"})");
  // This and the next line build a chain, A inside B inside C, in which C is still only a folder
  // name. Creating or renaming a collection to C is what can close the loop.
  const std::int64_t inner = create(R"({"name": "A", "parent": "B"})");
  create(R"({"name": "B", "parent": "C"})");
  const std::string members = "/collections/" + std::to_string(picks) + "/members";
  const std::string not_catalogued = "File ids must name files in the catalog; these do not: ";
  struct Case {
    std::string target, body, error;
  };
  // Ids are repeated as they were sent, quoted ones in quotes. 9223372036854775807 is the largest
  // signed 64-bit value, so the number one above it must be neither wrapped nor rounded in the
  // message, and likewise the one below the smallest.
  const std::vector<Case> cases = {
      {members, R"({"add": [-1]})", not_catalogued + "-1."},
      {members, R"({"add": [0, "9999"]})", not_catalogued + "0, \"9999\"."},
      {members, R"({"add": [9223372036854775808]})", not_catalogued + "9223372036854775808."},
      {members, R"({"add": [-9223372036854775808, "-9223372036854775809"]})",
       not_catalogued + "-9223372036854775808, \"-9223372036854775809\"."},
      {members, R"({"add": [999999, 9223372036854775807]})",
       not_catalogued + "999999, 9223372036854775807."},
      {"/collections", R"({"name": "Snap", "kind": "static", "file_ids": [-1]})",
       not_catalogued + "-1."},
      {"/collections", R"({"name": "Odd", "kind": "bogus"})",
       "Collection kind must be 'dynamic' or 'static', got 'bogus'."},
      // C in A closes A in B in C; the same through a rename and a move.
      {"/collections", R"({"name": "C", "parent": "A"})",
       "A collection cannot be inside itself: folder 'A' leads back to 'C'."},
      {"/collections/" + std::to_string(inner), R"({"name": "C"})",
       "A collection cannot be inside itself: folder 'B' leads back to 'C'."},
      {"/collections/" + std::to_string(inner), R"({"parent": "b "})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const HttpReply reply = testing::post(srv.port(), c.target, c.body);
    // An empty error marks the case that must succeed: "b " is matched to B despite its case and
    // trailing space, and A is already there, so no loop arises.
    if (c.error.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      continue;
    }
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error);
  }
  // A refused list must leave no members behind, not even in part.
  EXPECT_EQ(srv.ok("/collections/" + std::to_string(picks))["member_count"], 0);
  // Picks, A and B. The refused Snap, Odd and C are not among them.
  EXPECT_EQ(srv.ok("/collections")["count"], 3);  // nothing refused was stored

  // A folder of the collection's own name stands beside it, and catalogued ids are kept.
  EXPECT_EQ(testing::post(srv.port(), "/collections", R"({"name": "B", "parent": "B"})").status,
            201);
  // Entries that are not ids at all, such as "x" and null, are skipped, whereas a well-formed id
  // without a file refuses the whole request, as in the cases above.
  const HttpReply added =
      testing::post(srv.port(), members, R"({"add": ["x", null, )" + std::to_string(a) + "]}");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json()["member_count"], 1);
}

// A delete that removes nothing after the look-up is a failure, not a success.
TEST_F(CollectionRoutes, ADeleteThatRemovesNothingAnswers500) {
  const std::int64_t id = create(R"({"name": "Keep"})");
  {
    // A second connection to the store the server uses. The block closes it before the delete is
    // requested.
    auto store = collections::open_collections_db(collections::resolve_collections_db_path(), "");
    // RAISE(IGNORE) makes SQLite skip the row without an error, so the delete statement succeeds
    // but removes nothing. Only the number of rows removed can reveal that.
    store.conn().execute_script(
        "CREATE TRIGGER keep BEFORE DELETE ON collections BEGIN SELECT RAISE(IGNORE); END;");
    store.conn().commit();
  }
  const HttpReply r = del("/collections/" + std::to_string(id));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["error"], "Delete failed.");
}

// The store outlives a catalog switch: members recorded under the first catalog never show the
// second one's files that happen to bear the same ids, and the answers say so.
TEST_F(CollectionRoutes, MembersOfAnotherCatalogAreNotAppliedAfterASwitch) {
  const std::int64_t a = doc("/vol/first/a.jpg", "a");
  const std::int64_t id =
      create(R"({"name": "Mine", "kind": "static", "file_ids": [)" + std::to_string(a) + "]}");
  const std::string base = "/collections/" + std::to_string(id);
  // Shows that the member applies under the first catalog, so that the 0 after the switch means
  // something.
  EXPECT_EQ(srv.ok(base + "/results")["count"], 1);

  // Has to stay alive to the end of the test, because the server reads from its file after the
  // switch.
  testing::CatalogFixture other;
  testing::FileSpec spec;
  spec.path = "/vol/second/unrelated.jpg";
  // The premise of the test: if the ids differed, an empty result would prove nothing, so it stops
  // here.
  ASSERT_EQ(other.add_file(spec), a);  // the same id names another file there
  srv.state().setup().switch_catalogue(other.db_path().string());

  const Json run = srv.ok(base + "/results");
  EXPECT_EQ(run["count"], 0);
  EXPECT_EQ(run["other_catalog"], true);
  const Json detail = srv.ok(base);
  // The member is not deleted, only counted apart: 0 for the current catalog and 1 for another.
  EXPECT_EQ(detail["member_count"], 0);
  EXPECT_EQ(detail["other_catalog_members"], 1);
}

}  // namespace
}  // namespace lumatrove::server
