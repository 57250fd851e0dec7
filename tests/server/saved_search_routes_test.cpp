// The saved-search routes through a running server: refusals, create and list, runs and exports
// recorded in the row, and catalog failures that must not pass for "no hits".
#include <gtest/gtest.h>

#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;
using testing::HttpReply;

// GoogleTest builds a new fixture for each test, so each starts with its own server and an empty
// list of saved searches. That is why a test can count on its first search having id 1.
class SavedSearchRoutes : public ::testing::Test {
 protected:
  // The text is indexed under the id of the file row, which is how a hit in the text leads back to
  // the file. A file without this second step would never match a query.
  std::int64_t doc(const std::string& path, const std::string& text) {
    testing::FileSpec spec;
    spec.path = path;
    spec.mime_type = "image/jpeg";
    const std::int64_t id = srv.catalog.add_file(spec);
    srv.catalog.add_fts(id, text);
    return id;
  }
  std::int64_t create(const std::string& body) {
    const HttpReply reply = testing::post(srv.port(), "/saved-searches", body);
    // An ASSERT macro cannot be used in a function that returns a value, so a refusal is recorded
    // here with the reply's body and the test goes on.
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json()["id"];
  }
  // Reads the list route, since a GET on a single search is not offered. An id that is not found
  // fails the test and gives back JSON null, so the caller's own checks still run on something.
  Json listed(std::int64_t id) {
    const Json list = srv.ok("/saved-searches");
    for (const Json& row : list["collections"]) {
      if (row["id"] == id) return row;
    }
    ADD_FAILURE() << "saved search " << id << " not listed";
    return nullptr;
  }

  ArchiveServer srv;
};

TEST_F(SavedSearchRoutes, RefusalsCarryTheirStatusAndMessage) {
  // A search that exists is needed for two cases: the GET on its bare address must fail for want
  // of a route, not of a row, and the bad export format must be reached after a valid id.
  const std::int64_t id = create(R"({"name": "Coffee", "query": "coffee"})");
  const std::string sid = std::to_string(id);
  struct Case {
    std::string method, target, body;
    long status;
    std::string error;
  };
  // An array parses as JSON but is refused like broken text, because the body must be an object.
  // An empty body counts as an object without members, so its message is about the name.
  const std::vector<Case> cases = {
      {"POST", "/saved-searches", "{nope", 400, "Invalid JSON body."},
      {"POST", "/saved-searches", "[1]", 400, "Invalid JSON body."},
      // The name is checked before the query.
      {"POST", "/saved-searches", R"({"name": "   "})", 400, "\"name\" is required."},
      {"POST", "/saved-searches", R"({"name": "x", "query": " "})", 400, "\"query\" is required."},
      {"POST", "/saved-searches", "", 400, "\"name\" is required."},
      {"DELETE", "/saved-searches/abc", "", 400, "Invalid id 'abc'."},
      {"DELETE", "/saved-searches/999", "", 404, "No collection with id=999."},
      {"GET", "/saved-searches/999/results", "", 404, "No collection with id=999."},
      {"GET", "/saved-searches/" + sid, "", 404, "Not found: /saved-searches/" + sid},
      {"GET", "/saved-searches/" + sid + "/export?format=xml", "", 400,
       "Invalid format 'xml'. Use 'csv' or 'txt'."},
      // The id is checked before the format.
      {"GET", "/saved-searches/x/export?format=xml", "", 400, "Invalid id 'x'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const HttpReply reply = testing::http(srv.port(), c.method, c.target, {c.body, {}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error);
  }
}

// Follows one search through its life: created with blanks to trim, listed before any run, run
// twice, listed again and deleted.
TEST_F(SavedSearchRoutes, CreateListsWithDefaultSwitchesAndRunRecordsTheRun) {
  const std::int64_t a = doc("/vol/cafe/espresso.jpg", "coffee espresso");
  const std::int64_t b = doc("/vol/cafe/latte.jpg", "coffee latte");
  doc("/vol/tea.jpg", "green tea");
  // Only `gps` is sent, so what the list shows for other switches must come from the defaults.
  const HttpReply made = testing::post(
      srv.port(), "/saved-searches",
      R"({"name": "  Coffee Photos ", "query": " coffee ", "provider_flags": {"gps": false}})");
  ASSERT_EQ(made.status, 201);
  EXPECT_EQ(made.body, R"({"id": 1, "name": "Coffee Photos", "query": "coffee"})");

  Json row = listed(1);
  EXPECT_EQ(testing::object_keys(row),
            (std::vector<std::string>{"id", "name", "query", "description", "collection_type",
                                      "created_at", "last_run_at", "run_count",
                                      "last_result_count", "provider_flags"}));
  EXPECT_EQ(row["collection_type"], "search");
  // Null until the first run, so a search never run differs from one that ran and found 0.
  EXPECT_TRUE(row["last_run_at"].is_null());
  EXPECT_TRUE(row["last_result_count"].is_null());
  EXPECT_EQ(row["provider_flags"]["gps"], false);
  EXPECT_EQ(row["provider_flags"]["vision"], false);

  // A limit that is not a number is not refused: the run falls back to a default that lets both
  // hits through.
  const Json run = srv.ok("/saved-searches/1/results?limit=abc");
  EXPECT_EQ(testing::object_keys(run),
            (std::vector<std::string>{"collection_id", "collection_name", "query", "results",
                                      "count", "elapsed_ms"}));
  EXPECT_EQ(run["count"], 2);
  // The order of the hits depends on their scores, which this test does not fix, so the ids are
  // sorted before they are compared.
  std::vector<std::int64_t> ids = testing::result_ids(run);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(testing::object_keys(run["results"][0]),
            (std::vector<std::string>{"file_id", "filename", "path", "score", "score_pct",
                                      "matched_sources", "explanations", "mime_type",
                                      "size_bytes", "thumbnail_url", "repo_display_name",
                                      "repo_root_path", "repository_status"}));
  EXPECT_EQ(run["results"][0]["mime_type"], "image/jpeg");

  // The limit is clamped to at least one result.
  EXPECT_EQ(srv.ok("/saved-searches/1/results?limit=0")["count"], 1);
  // Both runs are counted, but the last count is replaced, not added up: 2 from the first run
  // gives way to 1 from the run with the clamped limit.
  row = listed(1);
  EXPECT_EQ(row["run_count"], 2);
  EXPECT_EQ(row["last_result_count"], 1);
  EXPECT_FALSE(row["last_run_at"].is_null());

  // Deleting twice: the row, then nothing.
  const HttpReply gone = testing::http(srv.port(), "DELETE", "/saved-searches/1");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"deleted": 1, "name": "Coffee Photos"})");
  EXPECT_EQ(testing::http(srv.port(), "DELETE", "/saved-searches/1").status, 404);
  EXPECT_EQ(srv.ok("/saved-searches")["count"], 0);
}

// A delete that removes nothing after the look-up is a failure, not a success.
TEST_F(SavedSearchRoutes, ADeleteThatRemovesNothingAnswers500) {
  const std::int64_t id = create(R"({"name": "Keep", "query": "keep"})");
  // `RAISE(IGNORE)` makes SQLite skip the row without an error. The look-up still finds the search
  // and the DELETE succeeds with 0 rows changed, so only a check of that number can notice.
  srv.catalog.conn().execute_script(
      "CREATE TRIGGER keep BEFORE DELETE ON saved_searches BEGIN SELECT RAISE(IGNORE); END;");
  const HttpReply r = testing::http(srv.port(), "DELETE", "/saved-searches/" + std::to_string(id));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["error"], "Delete failed.");
}

// The recorded count is the rows the query returned, whatever line feeds their fields hold.
TEST_F(SavedSearchRoutes, ExportCountsRowsNotLineFeeds) {
  // The line feed is part of the path. In CSV it makes three lines of data out of two rows, so
  // counting lines would record 3 instead of 2.
  doc("/vol/two\nlines.jpg", "zebra");
  doc("/vol/say \"hi\".jpg", "zebra");
  const std::int64_t id = create(R"({"name": "Z", "query": "zebra"})");
  // The format is given in capitals to show that its case does not matter.
  const HttpReply csv =
      testing::get(srv.port(), "/saved-searches/" + std::to_string(id) + "/export?format=CSV");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.headers.at("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.headers.at("content-disposition"),
            "attachment; filename=\"collection_" + std::to_string(id) + ".csv\"");
  // `rfind` with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(csv.body.rfind("path,filename,size_bytes,mime_type\n", 0), 0u);
  // The line feed is kept inside a quoted field, where a CSV reader takes it as data and not as
  // the end of a row.
  EXPECT_NE(csv.body.find("\"/vol/two\nlines.jpg\""), std::string::npos);
  EXPECT_EQ(listed(id)["last_result_count"], 2);

  const HttpReply txt =
      testing::get(srv.port(), "/saved-searches/" + std::to_string(id) + "/export?format=txt");
  EXPECT_EQ(txt.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(listed(id)["last_result_count"], 2);
  // Each export counts as a run, whatever its format.
  EXPECT_EQ(listed(id)["run_count"], 2);
}

// Only a query the full-text engine cannot parse exports nothing; a catalog whose index is gone
// answers 500 instead of an empty export counted as 0.
TEST_F(SavedSearchRoutes, OnlyAnUnparsableQueryExportsNothing) {
  doc("/vol/zebra.jpg", "zebra");
  // The open parenthesis is never closed, which is a syntax error in a full-text query. Creating
  // the search still succeeds, as the query is not parsed until it is run.
  const std::int64_t bad = create(R"({"name": "Broken", "query": "(zebra"})");
  const HttpReply empty =
      testing::get(srv.port(), "/saved-searches/" + std::to_string(bad) + "/export");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "path,filename,size_bytes,mime_type\n");
  // The failed parse is recorded as a run with 0 hits, unlike the failure below, which leaves the
  // count null.
  EXPECT_EQ(listed(bad)["last_result_count"], 0);

  const std::int64_t good = create(R"({"name": "Zebra", "query": "zebra"})");
  // Dropped after the search is created, so the query itself is valid and only the catalog can be
  // at fault.
  srv.catalog.conn().execute_script("DROP TABLE fts_index");
  const HttpReply failed =
      testing::get(srv.port(), "/saved-searches/" + std::to_string(good) + "/export");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.json()["error"].get<std::string>().find("fts_index"), std::string::npos);
  EXPECT_TRUE(listed(good)["last_result_count"].is_null());
}

}  // namespace
}  // namespace lumatrove::server
