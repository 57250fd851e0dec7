// The overview, facet browse and timeline browse routes over small catalogs.
#include "lumatrove/server/routes/browse.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::server {
namespace {

using testing::CatalogFixture;

// Fixture that calls the route functions directly with hand-built requests, so nothing goes over a
// socket. Each test gets a fresh catalog in fx and a server opened on that same database path. A
// test writes rows through fx and then reads them back through srv->catalogs(). Member order
// matters: the constructor body needs fx already built, and destruction runs in reverse, so srv is
// gone before the stream its console was given and before the catalog.
class OverviewBrowseRoutes : public ::testing::Test {
 protected:
  OverviewBrowseRoutes() {
    ServerOptions options;
    options.db_path = fx.db_path().string();
    srv = std::make_shared<LumatroveServer>(options, std::make_shared<Console>(out));
  }

  static Request get(const std::string& path, std::map<std::string, std::string> query = {}) {
    return Request{"GET", path, std::move(query), {}, ""};
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a wrong status
  // the body is still parsed, and the body is streamed into the failure message so the server's
  // own error text is seen.
  static Json ok(const Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return util::parse_json(r.body);
  }
  static std::string error_of(const Response& r) {
    EXPECT_EQ(r.status, 400) << r.body;
    return util::parse_json(r.body)["error"];
  }
  Json files(std::map<std::string, std::string> query) {
    return ok(serve_browse_files(srv->catalogs(), get("/browse/files", std::move(query))));
  }
  // Keeps the page's order, so comparing the result with a vector checks the sort order as well as
  // the membership.
  static std::vector<std::string> paths(const Json& page) {
    std::vector<std::string> out;
    for (const Json& r : page["results"]) out.push_back(r["path"]);
    return out;
  }

  CatalogFixture fx;
  std::ostringstream out;
  std::shared_ptr<LumatroveServer> srv;
};

TEST_F(OverviewBrowseRoutes, EmptyCatalogGivesZerosAndEmptyLists) {
  const Json o = ok(serve_overview(srv->catalogs()));
  EXPECT_EQ(o["total_files"], 0);
  // The list has a fixed length of seven even when nothing is catalogued. This must be an ASSERT
  // since index 0 is read next.
  ASSERT_EQ(o["categories"].size(), 7u);
  EXPECT_EQ(o["categories"][0]["key"], "image");
  EXPECT_EQ(o["categories"][0]["label"], "Images");
  // With a total of zero the share has to come out as 0.0, not as the result of dividing by zero.
  for (const Json& c : o["categories"]) EXPECT_EQ(c["pct"], 0.0);
  EXPECT_EQ(o["repositories"], Json::array());
  EXPECT_EQ(o["repository_count"], 0);
  // Without dated files the years are null, which a client can tell apart from a real year.
  EXPECT_TRUE(o["timeline_span"]["oldest_year"].is_null());
  EXPECT_TRUE(o["timeline_span"]["newest_year"].is_null());
  const Json f =
      ok(serve_browse_facets(srv->catalogs(), get("/browse/facets", {{"dimension", "type"}})));
  EXPECT_EQ(f["count"], 0);
  EXPECT_EQ(f["context"]["total_files"], 0);
}

TEST_F(OverviewBrowseRoutes, OverviewCountsLiveFilesPerCategoryAndRepository) {
  const auto photos = fx.add_drive("/vol/photos", "Photos");
  const auto gone = fx.add_drive("/vol/gone", "Gone");
  // One drive is marked connected and the other last seen just after the epoch, which sets up the
  // ONLINE status checked below. The commit ends the transaction, so a separate connection to the
  // file can see the rows.
  fx.conn().execute("UPDATE drives SET is_connected = 1 WHERE id = ?", {photos});
  fx.conn().execute("UPDATE drives SET last_seen_at = 1 WHERE id = ?", {gone});
  fx.conn().commit();
  // The step of 40000000 seconds spreads the three photos over different years: 1700000000 falls
  // in 2023, 1740000000 in 2025 and 1780000000 in 2026. The timeline span below rests on these
  // numbers.
  for (int i = 0; i < 3; ++i) {
    fx.add_file({.drive_id = photos,
                 .path = "/vol/photos/p" + std::to_string(i) + ".jpg",
                 .modified_at = 1700000000 + i * 40000000,
                 .mime_type = "image/jpeg",
                 .handler = "photo"});
  }
  fx.add_file({.drive_id = photos, .path = "/vol/photos/x.weird", .handler = "other"});
  // The removed file is the sole one on its drive. It must be left out of the total, the image
  // count and the repository list.
  fx.add_file(
      {.drive_id = gone, .path = "/vol/gone/a.jpg", .handler = "photo", .status = "removed"});
  fx.add_file({.drive_id = photos, .path = "/vol/photos/y.zzz", .status = "unsupported"});

  const Json o = ok(serve_overview(srv->catalogs()));
  EXPECT_EQ(o["total_files"], 5);  // the unsupported file is active, in "other"
  EXPECT_EQ(o["categories"][0]["count"], 3);
  // Three images out of five active files: 3 / 5 = 60.0. Counting the removed photo would give 4
  // of 6 instead.
  EXPECT_EQ(o["categories"][0]["pct"], 60.0);
  EXPECT_EQ(o["unsupported_files"], 1);
  EXPECT_EQ(o["repository_count"], 1);
  ASSERT_EQ(o["repositories"].size(), 1u);
  const Json& repo = o["repositories"][0];
  EXPECT_EQ(repo["name"], "Photos");
  EXPECT_EQ(repo["status"], "ONLINE");
  EXPECT_EQ(repo["root_path"], "/vol/photos");
  EXPECT_EQ(repo["dominant_type"], "image");
  EXPECT_EQ(repo["dominant_type_label"], "Images");
  // All five active files sit on the one listed drive, hence 100.
  EXPECT_EQ(repo["pct"], 100.0);
  ASSERT_FALSE(o["timeline"].empty());
  // The timeline starts with the oldest year and holds it as a string, while timeline_span gives
  // its years as numbers.
  EXPECT_EQ(o["timeline"][0]["year"], "2023");
  EXPECT_EQ(o["timeline_span"]["oldest_year"], 2023);
  EXPECT_EQ(o["timeline_span"]["newest_year"], 2026);
  EXPECT_EQ(o["timeline_span"]["dated_files"], 5);
  EXPECT_EQ(o["timeline_span"]["total_files"], 5);

  const Json other = ok(
      serve_overview_breakdown(srv->catalogs(), get("/overview/breakdown", {{"kind", "other"}})));
  // Compared with the overview's own count rather than a literal, so the two routes must agree on
  // what falls into "other", the last of the seven categories.
  EXPECT_EQ(other["total"], o["categories"][6]["count"]);
  // A missing kind is reported like an empty one, as '' in the message.
  EXPECT_EQ(error_of(serve_overview_breakdown(srv->catalogs(), get("/overview/breakdown"))),
            "Unknown breakdown kind: ''. Supported: ['other', 'unsupported']");
}

TEST_F(OverviewBrowseRoutes, FacetsRefuseUnknownDimensionsAndExplainAnEmptyLocation) {
  // The padded value is trimmed before it is checked, so the message quotes 'size' without the
  // blanks.
  EXPECT_EQ(error_of(serve_browse_facets(srv->catalogs(),
                                         get("/browse/facets", {{"dimension", " size "}}))),
            "Invalid or missing dimension 'size'. Must be one of: ['camera', 'folder', "
            "'location', 'month', 'repository', 'type', 'year']");
  const auto id = fx.add_file({.path = "/vol/default/gps.jpg", .mime_type = "image/jpeg"});
  // Coordinates alone give no location facet: the file has no place name yet. It is counted as
  // pending enrichment, so an empty list can be explained.
  fx.add_meta(id, {{"gps_lat", 48.85}, {"gps_lon", 2.35}});
  const Json f =
      ok(serve_browse_facets(srv->catalogs(), get("/browse/facets", {{"dimension", "location"}})));
  EXPECT_EQ(f["facets"], Json::array());
  EXPECT_EQ(f["context"]["pending_enrichment"], 1);
  const Json years =
      ok(serve_browse_facets(srv->catalogs(), get("/browse/facets", {{"dimension", "year"}})));
  EXPECT_EQ(years["count"], 1);
  // The context comes with the empty location page above, but a page that has facets goes without
  // it.
  EXPECT_FALSE(years.contains("context"));
}

// Each request is well formed except for one parameter, so the message shows which check refused
// it.
TEST_F(OverviewBrowseRoutes, BrowseFilesRefusesBadParametersInOrder) {
  EXPECT_EQ(error_of(serve_browse_files(srv->catalogs(),
                                        get("/browse/files", {{"dimension", "folder"}}))),
            "Missing required parameter: value");
  // " Deep" comes back as 'deep': the scope is trimmed and lower-cased before it is compared.
  EXPECT_EQ(
      error_of(serve_browse_files(
          srv->catalogs(),
          get("/browse/files", {{"dimension", "folder"}, {"value", "/a"}, {"scope", " Deep"}}))),
      "Invalid scope 'deep'. Must be one of: ['direct', 'tree']");
  // Zero parses as a number, but the id has to be positive.
  EXPECT_EQ(error_of(serve_browse_files(
                srv->catalogs(),
                get("/browse/files",
                    {{"dimension", "folder"}, {"value", "/a"}, {"repository_id", "0"}}))),
            "Invalid repository_id '0': must be a positive integer.");
  EXPECT_EQ(
      error_of(serve_browse_files(
          srv->catalogs(),
          get("/browse/files", {{"dimension", "type"}, {"value", "image"}, {"media", "pics"}}))),
      "Invalid media 'pics'. Must be one of: ['archives', 'audio', 'code', 'documents', "
      "'images', 'other', 'pdfs', 'system', 'technical', 'videos'] or 'all'");
}

TEST_F(OverviewBrowseRoutes, FolderScopesMatchTheFolderLiterally) {
  const auto photo = fx.add_file({.path = "/a/b/x.jpg", .mime_type = "image/jpeg"});
  fx.add_file({.path = "/a/b/c/y.jpg", .mime_type = "image/jpeg"});
  // This sibling is the trap for both tree queries below. It shares the text prefix "/a/b" without
  // being inside that folder, and it fits "/a/b_c" if the underscore is taken as SQL's
  // one-character wildcard.
  fx.add_file({.path = "/a/bxc/z.jpg", .mime_type = "image/jpeg"});
  fx.add_file({.path = "/a/b/notes.txt", .mime_type = "text/plain"});
  fx.add_meta(photo,
              {{"thumbnail_path", "/thumbs/x.jpg"}, {"photo_width", 640}, {"photo_height", 480}});

  const Json direct = files({{"dimension", "folder"}, {"value", "/a/b"}});
  // The direct scope leaves out /a/b/c/y.jpg, and the page is sorted by path.
  EXPECT_EQ(paths(direct), (std::vector<std::string>{"/a/b/notes.txt", "/a/b/x.jpg"}));
  EXPECT_EQ(direct["scope"], "direct");
  EXPECT_EQ(direct["media"], "all");
  EXPECT_TRUE(direct["repository_id"].is_null());
  // The offset advances by the two results returned even though has_more is false, so has_more is
  // what tells a client to stop.
  EXPECT_EQ(direct["next_offset"], 2);
  EXPECT_EQ(direct["has_more"], false);
  const Json& card = direct["results"][1];
  // The URL is built from the file id; the stored thumbnail path itself isn't sent.
  EXPECT_EQ(card["thumbnail_url"], "/thumbnail/" + std::to_string(photo));
  EXPECT_EQ(card["has_preview"], true);
  EXPECT_EQ(card["media_category"], "images");
  EXPECT_EQ(card["width"], 640);
  EXPECT_TRUE(direct["results"][0]["thumbnail_url"].is_null());

  // Three files: x.jpg and notes.txt in the folder plus c/y.jpg below it, but not /a/bxc/z.jpg.
  EXPECT_EQ(paths(files({{"dimension", "folder"}, {"value", "/a/b"}, {"scope", "tree"}})).size(),
            3u);
  EXPECT_EQ(paths(files({{"dimension", "folder"}, {"value", "/a/b_c"}, {"scope", "tree"}})),
            std::vector<std::string>{});
  // The limit applies after the media filter. notes.txt sorts first in the folder, yet the single
  // result is the photo.
  const Json images =
      files({{"dimension", "folder"}, {"value", "/a/b"}, {"media", "images"}, {"limit", "1"}});
  EXPECT_EQ(paths(images), std::vector<std::string>{"/a/b/x.jpg"});
  EXPECT_EQ(images["total"], 2);  // the bucket's size, not the matches
  EXPECT_EQ(images["scan_capped"], false);

  // A repository value that is not a number gives an empty page with status 200, unlike a bad
  // repository_id, which is refused with 400.
  const Json none = files({{"dimension", "repository"}, {"value", "abc"}});
  EXPECT_EQ(none["results"], Json::array());
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["has_more"], false);
}

TEST_F(OverviewBrowseRoutes, PlaceFacetsCarryTheirStoredPlaceRecord) {
  const auto gare = fx.add_file({.path = "/p/gare.jpg", .mime_type = "image/jpeg"});
  const auto louvre = fx.add_file({.path = "/p/louvre.jpg", .mime_type = "image/jpeg"});
  const auto plain = fx.add_file({.path = "/p/plain.jpg", .mime_type = "image/jpeg"});
  // The flat gps_location text becomes the facet's value, and location_place holds the same place
  // as JSON text. The region is accented only in the JSON, so the place record can't have been
  // rebuilt from the value.
  fx.add_meta(gare, {{"gps_location", "Gare Ile-de-France France"},
                     {"location_place", R"({"locality": "Gare", "admin2": "Paris",
                        "region": "Île-de-France", "country": "France"})"}});
  fx.add_meta(louvre, {{"gps_location", "Louvre Ile-de-France France"},
                       {"location_place", R"({"locality": "Louvre", "region": "Île-de-France",
                          "country": "France"})"}});
  fx.add_meta(plain, {{"gps_location", "Somewhere"}, {"location_place", "not a record"}});
  const Json page = ok(serve_browse_facets(srv->catalogs(), get("/browse/facets",
                                                                {{"dimension", "location"}})));
  std::map<std::string, Json> place;
  for (const Json& f : page["facets"]) place[f["value"]] = f["place"];
  // Three entries means the file with the unreadable record still has its facet.
  ASSERT_EQ(place.size(), 3u);
  EXPECT_EQ(place["Gare Ile-de-France France"],
            Json({{"locality", "Gare"}, {"admin2", "Paris"}, {"region", "Île-de-France"},
                  {"country", "France"}}));
  EXPECT_TRUE(place["Louvre Ile-de-France France"]["admin2"].is_null());
  // Text that does not parse as a record gives a null place and not a failed request.
  EXPECT_TRUE(place["Somewhere"].is_null());
  // Other dimensions keep their three members.
  const Json years = ok(serve_browse_facets(srv->catalogs(), get("/browse/facets",
                                                                 {{"dimension", "folder"}})));
  // For folder facets the key is absent altogether, not present with null.
  EXPECT_FALSE(years["facets"][0].contains("place"));
}

TEST_F(OverviewBrowseRoutes, BrowseCardsCarryTheirCopies) {
  const auto a = fx.add_file({.path = "/p/tram.jpg", .mime_type = "image/jpeg"});
  const auto b = fx.add_file({.path = "/p/tram copy.jpg", .mime_type = "image/jpeg"});
  const auto alone = fx.add_file({.path = "/p/map.jpg", .mime_type = "image/jpeg"});
  const auto group = fx.add_group("b3-tram", {a, b});
  const Json page = files({{"dimension", "folder"}, {"value", "/p"}});
  // Stops here on a short page, since the loop below would pass without checking anything on an
  // empty one.
  ASSERT_EQ(page["count"], 3);
  for (const Json& card : page["results"]) {
    SCOPED_TRACE(card["path"].get<std::string>());
    // A file without copies has null for both members, not a count of zero or one.
    if (card["file_id"] == alone) {
      EXPECT_TRUE(card["duplicate_group_id"].is_null());
      EXPECT_TRUE(card["duplicate_count"].is_null());
    } else {
      EXPECT_EQ(card["duplicate_group_id"], group);
      // The count covers the whole group, the card's own file included: tram.jpg and its copy make
      // 2.
      EXPECT_EQ(card["duplicate_count"], 2);
    }
  }
}

}  // namespace
}  // namespace lumatrove::server
