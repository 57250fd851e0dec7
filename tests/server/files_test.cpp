// GET /files/{id}: id checks, the detail's members, duplicates with their drives, and the location
// payload with its one-time write-back of a resolved place.
#include "lumatrove/server/routes/files.h"

#include <gtest/gtest.h>

#include "lumatrove/location/gazetteer_file.h"
#include "lumatrove/location/location_payload.h"
#include "lumatrove/util/json.h"
#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::server {
namespace {

using testing::CatalogFixture;
using testing::FileSpec;

// Builds the server's state without opening a port, so tests can call the route functions
// directly. The tests declare the sink before the server so that it is destroyed after it.
std::shared_ptr<LumatroveServer> state_for(const CatalogFixture& catalog,
                                           std::ostringstream& sink) {
  ServerOptions options;
  options.db_path = catalog.db_path().string();
  return std::make_shared<LumatroveServer>(options, std::make_shared<Console>(sink));
}

// A geocoder over a one-town gazetteer, so resolving never depends on installed data.
struct OneTownGeocoder {
  // geocoder is built from path before this body writes the file, so it must not need the file
  // until its first look-up. path must stay declared above geocoder for the same construction to
  // work.
  explicit OneTownGeocoder(const testing::TempDir& dir) : path(dir / "gazetteer.bin") {
    location::Gazetteer gazetteer;
    // The tests ask for 39.8, -89.6, which is roughly 4 km from this town and close enough to
    // resolve to it.
    gazetteer.entries = {{"Springfield", 39.80172, -89.64371, "Illinois", "Sangamon County", "US"}};
    location::write_gazetteer_file(path, gazetteer);
  }
  std::filesystem::path path;
  location::Geocoder geocoder{path};
};

TEST(FileDetailRouteTest, RefusesIdsThatAreNotPositiveIntegersAndAnswers404ForUnknownOnes) {
  testing::TempDir dir;
  ServeOptions options;
  options.db_path = (dir / "c.db").string();
  // A real server is needed here, since the id is cut from the request target before it is
  // checked.
  testing::RunningServer server(options);
  // Two kinds of 400: text that is not an integer is quoted back, with everything after "/files/"
  // taken as the id, slash included. A number below 1 gets the message about its range. A
  // well-formed id without a row is a 404.
  const struct {
    const char* target;
    int status;
    const char* error;
  } cases[] = {
      {"/files/abc", 400, "Invalid file id: 'abc'"},
      {"/files/", 400, "Invalid file id: ''"},
      {"/files/12/extra", 400, "Invalid file id: '12/extra'"},
      {"/files/0", 400, "File id must be a positive integer, got 0"},
      {"/files/-1", 400, "File id must be a positive integer, got -1"},
      {"/files/99", 404, "No file with id=99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const testing::HttpReply reply = testing::get(server.port(), c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json()["error"], c.error);
  }
}

TEST(FileDetailRouteTest, AnswersEveryMemberWithDuplicatesOnTheirDrivesAndNoPeopleStore) {
  CatalogFixture catalog;
  const std::int64_t online = catalog.add_drive("/vol/online", "Online");
  const std::int64_t offline = catalog.add_drive("/vol/offline", "");
  // is_connected is set only for this drive, which is why the duplicates below report it as ONLINE
  // and the other as OFFLINE.
  catalog.conn().execute(
      "UPDATE drives SET is_connected = 1, last_seen_at = 1700000000, display_name = 'Photos'"
      " WHERE id = ?",
      {online});
  // An empty display name is shown as it is, not replaced by the mount path.
  catalog.conn().execute(
      "UPDATE drives SET last_seen_at = 1600000000, display_name = '' WHERE id = ?", {offline});
  catalog.conn().commit();
  const std::int64_t a = catalog.add_file({.drive_id = online, .path = "/vol/online/a.jpg"});
  const std::int64_t b =
      catalog.add_file({.drive_id = offline, .path = "/vol/offline/a.jpg", .status = "removed"});
  // Both files share one duplicate group, though they sit on different drives and one is marked
  // removed.
  const std::int64_t group = catalog.add_group("abc", {a, b});
  std::ostringstream sink;
  auto srv = state_for(catalog, sink);
  // Building a geocoder on a file that does not exist is allowed; it simply cannot look places up.
  location::Geocoder no_gazetteer(catalog.dir() / "missing.bin");

  // Asks for the removed copy on the offline drive: neither condition keeps a file's detail from
  // being shown.
  const Response response = serve_file_detail(srv->catalogs(), std::to_string(b), no_gazetteer);
  ASSERT_EQ(response.status, 200) << response.body;
  const Json detail = util::parse_json(response.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : detail.items()) keys.push_back(key);
  // Compares names and order together, so a member added, dropped or moved fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file", "repository", "metadata", "duplicates",
                                      "preview_state", "location", "people", "people_known"}));
  EXPECT_EQ(detail["file"]["path"], "/vol/offline/a.jpg");
  EXPECT_EQ(detail["repository"]["repository_id"], offline);
  EXPECT_TRUE(detail["repository"].contains("image_path"));
  // Parts without data are present as null and not left out, so a client can rely on the keys.
  EXPECT_TRUE(detail["metadata"].is_null());
  EXPECT_TRUE(detail["preview_state"].is_null());
  // The file was not marked as extracted and has no metadata row, so its location counts as not
  // indexed yet.
  EXPECT_EQ(detail["location"]["state"], location::kStateNotIndexed);
  EXPECT_EQ(detail["people"], Json::array());
  EXPECT_TRUE(detail["people_known"].is_array());

  const Json& duplicates = detail["duplicates"];
  EXPECT_EQ(duplicates["duplicate_group_id"], group);
  // The group lists the requested file as well as its copy, in id order here.
  ASSERT_EQ(duplicates["members"].size(), 2u);
  EXPECT_EQ(duplicates["members"][0]["file_id"], a);
  EXPECT_EQ(duplicates["members"][0]["repository_name"], "Photos");
  EXPECT_EQ(duplicates["members"][0]["repository_status"], "ONLINE");
  EXPECT_EQ(duplicates["members"][1]["status"], "removed");
  EXPECT_EQ(duplicates["members"][1]["repository_name"], "");
  EXPECT_EQ(duplicates["members"][1]["repository_status"], "OFFLINE");
}

TEST(FileDetailRouteTest, FileWhoseDriveRowIsGoneAnswersAnEmptyRepository) {
  CatalogFixture catalog;
  const std::int64_t id = catalog.add_file({.path = "/vol/x/a.txt"});
  catalog.conn().execute("PRAGMA foreign_keys = OFF");
  catalog.conn().execute("DELETE FROM drives");
  catalog.conn().commit();
  std::ostringstream sink;
  auto srv = state_for(catalog, sink);
  location::Geocoder no_gazetteer(catalog.dir() / "missing.bin");
  const Response response = serve_file_detail(srv->catalogs(), std::to_string(id), no_gazetteer);
  ASSERT_EQ(response.status, 200) << response.body;
  // A missing drive gives an empty object, whereas missing metadata gives null.
  EXPECT_EQ(util::parse_json(response.body)["repository"], Json::object());
}

TEST(FileDetailRouteTest, LocationStatesFollowTheStoredFacts) {
  CatalogFixture catalog;
  OneTownGeocoder town(catalog.dir());
  location::Geocoder no_gazetteer(catalog.dir() / "missing.bin");
  // Each case lacks one thing needed for a place: extraction, a readable file, coordinates, or a
  // gazetteer. The first two have no metadata row, and the last has coordinates but gets the
  // geocoder without a file.
  const struct {
    const char* name;
    std::optional<std::string> status;
    Json metadata;  // null: no metadata row
    bool geocoder;
    const char* state;
  } cases[] = {
      {"never extracted", std::nullopt, nullptr, true, location::kStateNotIndexed},
      {"read failure", "io_error", nullptr, true, location::kStateUnreadable},
      {"no coordinates", "extracted", Json{{"title", "t"}}, true, location::kStateNoMetadata},
      {"no geocoder", "extracted", Json{{"gps_lat", 39.8}, {"gps_lon", -89.6}}, false,
       location::kStateLookupUnavailable},
  };
  std::ostringstream sink;
  auto srv = state_for(catalog, sink);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSpec spec;
    spec.status = c.status;
    const std::int64_t id = catalog.add_file(spec);
    // A JSON null in the table means that no row is written, which differs from a row without
    // coordinates.
    if (!c.metadata.is_null()) catalog.add_meta(id, c.metadata);
    const Response response = serve_file_detail(srv->catalogs(), std::to_string(id),
                                                c.geocoder ? town.geocoder : no_gazetteer);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(util::parse_json(response.body)["location"]["state"], c.state);
    // Only these cases have a row to look at. Its place must stay null, so that a later request
    // can still resolve it once a gazetteer is there.
    if (!c.metadata.is_null()) {
      EXPECT_TRUE(catalog.conn()
                      .scalar("SELECT location_place FROM file_metadata WHERE file_id = ?", {id})
                      .is_null());
    }
  }
}

TEST(FileDetailRouteTest, ResolvesAPlaceOnceAndStoresItForSearch) {
  CatalogFixture catalog;
  OneTownGeocoder town(catalog.dir());
  const std::int64_t id = catalog.add_file({.path = "/vol/x/trip.jpg", .status = "extracted"});
  catalog.add_meta(id, {{"gps_lat", 39.8}, {"gps_lon", -89.6}, {"title", "Trip"}});
  // The search row starts with the title alone, so a later match on the town can only come from
  // the write-back.
  catalog.add_fts(id, std::nullopt, "Trip");
  std::ostringstream sink;
  auto srv = state_for(catalog, sink);

  // This read also writes: resolving the coordinates stores the place in the catalog.
  const Json first =
      util::parse_json(serve_file_detail(srv->catalogs(), std::to_string(id), town.geocoder).body);
  EXPECT_EQ(first["location"]["state"], location::kStateResolved);
  EXPECT_EQ(first["location"]["locality"], "Springfield");
  EXPECT_EQ(first["location"]["region"], "Illinois");
  // Checked with ASSERT because reading a non-string as a string on the next line would throw.
  ASSERT_TRUE(first["location"]["search_text"].is_string());
  const std::string place_text = first["location"]["search_text"].get<std::string>();
  EXPECT_NE(place_text.find("Springfield"), std::string::npos);

  // The place is kept twice: gps_location holds the readable text used for search, location_place
  // the structured form that can be parsed back into its parts.
  const Row stored = *catalog.conn().query_one(
      "SELECT gps_location, location_place FROM file_metadata WHERE file_id = ?", {id});
  EXPECT_EQ(stored["gps_location"], place_text);
  EXPECT_EQ(location::parse_location_place(stored["location_place"]).value()["locality"],
            "Springfield");
  // The full-text index is updated along with the metadata, so the town finds the file at once,
  // without a new scan.
  EXPECT_EQ(catalog.conn().scalar("SELECT count(*) FROM fts_index WHERE fts_index MATCH ?",
                                  {"Springfield"}),
            1);

  // Once stored, the place is read back and the geocoder is not asked again.
  const std::uint64_t queries = town.geocoder.query_count();
  // Only the stored columns have changed since the first call, so the equal query count below
  // shows that the answer came from them.
  const Json second =
      util::parse_json(serve_file_detail(srv->catalogs(), std::to_string(id), town.geocoder).body);
  EXPECT_EQ(second["location"]["state"], location::kStateResolved);
  EXPECT_EQ(town.geocoder.query_count(), queries);
}

TEST(FileDetailRouteTest, ResolvedPlaceIsNeverWrittenForAFileWithoutMetadata) {
  CatalogFixture catalog;
  OneTownGeocoder town(catalog.dir());
  // Marked as extracted but given no metadata row, so the state becomes "no metadata" and not "not
  // indexed".
  const std::int64_t id = catalog.add_file({.status = "extracted"});
  // Builds by hand the two members of the detail that are supplied here, the file row and its null
  // metadata, to call the location step without the rest of the route.
  Row detail = Row::object();
  detail["file"] = *catalog.conn().query_one("SELECT * FROM files WHERE id = ?", {id});
  detail["metadata"] = nullptr;
  const Row payload = attach_location_payload(catalog.conn(), id, detail, town.geocoder);
  EXPECT_EQ(payload["state"], location::kStateNoMetadata);
  // The write-back may fill an existing metadata row but must not create one, even when a working
  // geocoder is at hand.
  EXPECT_EQ(catalog.conn().scalar("SELECT count(*) FROM file_metadata"), 0);
}

}  // namespace
}  // namespace lumatrove::server
