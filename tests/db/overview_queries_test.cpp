#include "lumatrove/db/overview_queries.h"

#include <gtest/gtest.h>

#include "lumatrove/errors.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using testing::CatalogFixture;

std::vector<std::string> paths(const Json& page) {
  std::vector<std::string> out;
  for (const auto& f : page["files"]) out.push_back(f["path"].get<std::string>());
  return out;
}

std::int64_t add(CatalogFixture& fx, const std::string& path, const char* handler,
                 const char* mime = nullptr, std::int64_t size = 100,
                 std::int64_t modified = 1700000000) {
  testing::FileSpec s;
  s.path = path;
  s.size_bytes = size;
  s.modified_at = modified;
  if (handler) s.handler = handler;
  if (mime) s.mime_type = mime;
  return fx.add_file(s);
}

TEST(OverviewQueries, CountsByCategory) {
  CatalogFixture fx;
  add(fx, "/v/a.pdf", "document", "application/pdf", 10);
  add(fx, "/v/b.pdf", "document", "application/pdf", 20);
  add(fx, "/v/c.txt", "document", "text/plain", 5);
  add(fx, "/v/d.bin", "generic", nullptr, 7);
  const auto gone = add(fx, "/v/e.jpg", "photo");
  fx.conn().execute("UPDATE files SET status = 'removed' WHERE id = ?", {gone});
  fx.conn().commit();

  const auto counts = collection_overview_counts(fx.conn());
  std::vector<std::string> keys;
  for (const auto& item : counts.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"image", "video", "pdf", "audio", "archive", "document",
                                            "other"}));
  EXPECT_EQ(counts["pdf"], Json({{"count", 2}, {"size_bytes", 30}}));
  EXPECT_EQ(counts["document"]["count"], 1);  // text/plain is not a PDF
  EXPECT_EQ(counts["image"]["count"], 0);
  EXPECT_EQ(counts["other"]["size_bytes"], 7);

  const auto facets = browse_facets(fx.conn(), "type");
  ASSERT_EQ(facets.size(), 3u);
  EXPECT_EQ(facets[0], Json({{"value", "pdf"}, {"label", "PDFs"}, {"count", 2}}));
  for (const auto& bucket : facets) {  // the listing's category agrees with the totals'
    SCOPED_TRACE(bucket["value"].get<std::string>());
    EXPECT_EQ(browse_files(fx.conn(), "type", bucket["value"].get<std::string>())["total"],
              bucket["count"]);
  }
  EXPECT_EQ(count_repositories(fx.conn()), 1);
}

TEST(OverviewQueries, BreakdownMatchesTheOverviewNumbers) {
  CatalogFixture fx;
  // 15 extensions: extension i has 16 - i files.
  for (int e = 1; e <= 15; ++e) {
    for (int n = 0; n < 16 - e; ++n) {
      add(fx, "/v/f" + std::to_string(e) + "-" + std::to_string(n) + ".x" + std::to_string(e),
          "generic", nullptr, 1);
    }
  }
  add(fx, "/v/README", "unknown", nullptr, 3);
  add(fx, "/v/UPPER.DAT", "generic", nullptr, 3);
  const auto un = add(fx, "/v/u.xyz", "generic");
  fx.conn().execute("UPDATE files SET status = 'unsupported' WHERE id = ?", {un});
  fx.conn().commit();

  const auto other = overview_breakdown_extensions(fx.conn(), "other");
  EXPECT_EQ(other["total"], collection_overview_counts(fx.conn())["other"]["count"]);
  ASSERT_EQ(other["extensions"].size(), 12u);
  EXPECT_EQ(other["extensions"][0]["ext"], ".x1");
  // Shown: the 12 most common; hidden: .x13-.x15 (3+2+1 files), "(no extension)" and .dat.
  EXPECT_EQ(other["more_count"], 3 + 2 + 1 + 1 + 1 + 1);
  const auto all = overview_breakdown_extensions(fx.conn(), "other", 100);
  bool found_none = false, found_dat = false;
  for (const auto& e : all["extensions"]) {
    found_none |= e["ext"] == "(no extension)";
    found_dat |= e["ext"] == ".dat";
  }
  EXPECT_TRUE(found_none);
  EXPECT_TRUE(found_dat);
  EXPECT_EQ(overview_breakdown_extensions(fx.conn(), "other", 0)["more_count"], other["total"]);

  const auto unsupported = overview_breakdown_extensions(fx.conn(), "unsupported");
  EXPECT_EQ(unsupported["total"], count_unsupported_files(fx.conn()));
  try {
    overview_breakdown_extensions(fx.conn(), "weird");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown breakdown kind: 'weird'");
  }
}

TEST(OverviewQueries, RepositoriesYearsCamerasAndDetails) {
  CatalogFixture fx;
  const auto d1 = fx.add_drive("/d1", "Photos");
  const auto d2 = fx.add_drive("/d2", "");
  fx.add_file({.drive_id = d1, .path = "/d1/a.jpg", .modified_at = 946684800, .handler = "photo"});
  fx.add_file({.drive_id = d1, .path = "/d1/b.mp4", .modified_at = 1700000000, .handler = "video"});
  const auto c = fx.add_file({.drive_id = d2, .path = "/d2/c.jpg", .handler = "photo"});
  fx.conn().execute("UPDATE files SET modified_at = NULL WHERE id = ?", {c});
  fx.conn().commit();
  fx.add_meta(c, Json{{"camera_make", "Canon"}, {"camera_model", " EOS "}});

  const auto repos = collection_overview_by_repository(fx.conn());
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[0]["name"], "Photos");
  EXPECT_EQ(repos[1]["name"], "/d2");

  const auto years = collection_timeline_by_year(fx.conn());
  ASSERT_EQ(years.size(), 2u);
  EXPECT_EQ(years[0], Json({{"year", "2000"}, {"count", 1}}));
  const auto year_facets = browse_facets(fx.conn(), "year");
  EXPECT_EQ(year_facets[0]["value"], "2023");  // newest first
  EXPECT_EQ(browse_facets(fx.conn(), "month")[1]["value"], "2000-01");
  const auto ctx = browse_dimension_context(fx.conn(), "year");
  EXPECT_EQ(ctx["total_files"], 3);
  EXPECT_EQ(ctx["files_with_value"], 2);
  EXPECT_TRUE(ctx["pending_enrichment"].is_null());

  const auto cams = collection_top_cameras(fx.conn());
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0]["label"], "Canon  EOS");

  // d1 holds one image and one video: on a tie the earlier category wins.
  const auto details = collection_repository_details(fx.conn());
  EXPECT_EQ(details.at(d1)["dominant_type"], "image");
  EXPECT_EQ(details.at(d2)["dominant_type"], "image");
  EXPECT_FALSE(details.at(d1)["last_scan_at"].is_null());
}

TEST(OverviewQueries, FolderFacetCountsFolders) {
  CatalogFixture fx;
  add(fx, "/a/b/c.jpg", "photo");
  add(fx, "/a/b/d.jpg", "photo");
  add(fx, "C:\\x.txt", "document");
  add(fx, "/top.txt", "document");
  const auto facets = browse_facets(fx.conn(), "folder");
  ASSERT_EQ(facets.size(), 3u);
  EXPECT_EQ(facets[0], Json({{"value", "/a/b"}, {"label", "/a/b"}, {"count", 2}}));
  EXPECT_EQ(facets[1]["value"], "/");
  EXPECT_EQ(facets[2]["value"], "C:");
  EXPECT_EQ(folder_of("plain"), "plain");
}

TEST(OverviewQueries, FolderBrowseIsExactInCaseAndScope) {
  CatalogFixture fx;
  add(fx, "/a/b/c.jpg", "photo");
  add(fx, "/a/b/sub/e.jpg", "photo");
  add(fx, "/a/bc/f.jpg", "photo");
  add(fx, "/a/B/g.jpg", "photo");
  add(fx, "/a/100_PANA/h.jpg", "photo");
  add(fx, "/a/100XPANA/i.jpg", "photo");
  add(fx, "/root.jpg", "photo");
  add(fx, "C:\\Photos\\w.jpg", "photo");

  struct Case {
    std::string folder, scope;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/a/b", "direct", {"/a/b/c.jpg"}},    {"/a/b", "tree", {"/a/b/c.jpg", "/a/b/sub/e.jpg"}},
      {"/a/B", "direct", {"/a/B/g.jpg"}},    {"/a/100_PANA", "direct", {"/a/100_PANA/h.jpg"}},
      {"/", "direct", {"/root.jpg"}},        {"C:\\Photos", "direct", {"C:\\Photos\\w.jpg"}},
      {"C:", "tree", {"C:\\Photos\\w.jpg"}}, {"/a/b/", "direct", {"/a/b/c.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.scope);
    const auto page = browse_files(fx.conn(), "folder", c.folder, {.folder_scope = c.scope});
    EXPECT_EQ(paths(page), c.expected);
    EXPECT_EQ(page["total"], static_cast<std::int64_t>(c.expected.size()));
  }
  // The direct listing agrees with the folder facet's count.
  for (const auto& bucket : browse_facets(fx.conn(), "folder")) {
    SCOPED_TRACE(bucket["value"].get<std::string>());
    EXPECT_EQ(browse_files(fx.conn(), "folder", bucket["value"].get<std::string>())["total"],
              bucket["count"]);
  }
  EXPECT_EQ(like_escape("100_PANA\\50%"), "100\\_PANA\\\\50\\%");
}

TEST(OverviewQueries, BrowseValidatesAndHandlesOtherDimensions) {
  CatalogFixture fx;
  const auto d = fx.default_drive();
  const auto a = add(fx, "/v/b.jpg", "photo");
  add(fx, "/v/A.jpg", "photo");
  fx.add_meta(a, Json{{"gps_location", "Paris, France"}, {"gps_lat", 1.0}, {"gps_lon", 2.0}});
  const auto pending = add(fx, "/v/p.jpg", "photo");
  fx.add_meta(pending, Json{{"gps_lat", 1.0}, {"gps_lon", 2.0}, {"gps_location", "  "}});

  const auto page = browse_files(fx.conn(), "repository", std::to_string(d), {.limit = 2});
  EXPECT_EQ(paths(page), (std::vector<std::string>{"/v/A.jpg", "/v/b.jpg"}));
  EXPECT_EQ(page["next_offset"], 2);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(browse_files(fx.conn(), "repository", "abc"),
            Json({{"files", Json::array()}, {"total", 0}}));
  EXPECT_EQ(paths(browse_files(fx.conn(), "location", "Paris, France")),
            (std::vector<std::string>{"/v/b.jpg"}));
  EXPECT_EQ(browse_files(fx.conn(), "year", "2023")["total"], 3);
  EXPECT_EQ(browse_files(fx.conn(), "month", "2023-11")["total"], 3);
  EXPECT_EQ(browse_files(fx.conn(), "month", "2023-12")["total"], 0);
  EXPECT_EQ(browse_files(fx.conn(), "type", "image")["total"], 3);
  const auto ctx = browse_dimension_context(fx.conn(), "location");
  EXPECT_EQ(ctx["files_with_value"], 1);
  EXPECT_EQ(ctx["pending_enrichment"], 1);

  try {
    browse_files(fx.conn(), "colour", "x");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid browse dimension 'colour'. Must be one of: ['camera', 'folder', "
                 "'location', 'month', 'repository', 'type', 'year']");
  }
  try {
    browse_files(fx.conn(), "type", "image", {.folder_scope = "deep"});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid folder scope 'deep'. Must be one of: ['direct', 'tree']");
  }
  try {
    browse_files(fx.conn(), "type", "image", {.media_category = "pics"});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid media category 'pics'. Must be one of: ['archives', 'audio', 'code', "
                 "'documents', 'images', 'other', 'pdfs', 'system', 'technical', 'videos']");
  }
  EXPECT_THROW(browse_facets(fx.conn(), "colour"), ValueError);
  EXPECT_THROW(browse_dimension_context(fx.conn(), "colour"), ValueError);
}

TEST(OverviewQueries, MediaFilteredPagesWalkABoundedNumberOfRows) {
  CatalogFixture fx;
  const auto d = fx.default_drive();
  const auto scan = fx.add_scan(d);
  std::vector<Params> rows;
  for (int i = 0; i < 10000; ++i) {
    rows.push_back({d, scan, "/v/t" + std::to_string(100000 + i) + ".txt",
                    "t" + std::to_string(100000 + i) + ".txt"});
  }
  rows.push_back({d, scan, "/v/zz.jpg", "zz.jpg"});
  fx.conn().execute_many(
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, handler)"
      " VALUES (?, ?, ?, ?, '', 1, 'generic')",
      rows);
  fx.conn().commit();

  BrowseOptions o{.limit = 5, .media_category = "images"};
  auto page = browse_files(fx.conn(), "type", "other", o);
  EXPECT_TRUE(page["files"].empty());
  EXPECT_EQ(page["next_offset"], 4000);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["scan_capped"], true);
  EXPECT_EQ(page["total"], 10001);

  o.offset = 8000;
  page = browse_files(fx.conn(), "type", "other", o);
  EXPECT_EQ(paths(page), (std::vector<std::string>{"/v/zz.jpg"}));
  EXPECT_EQ(page["next_offset"], 10001);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["scan_capped"], false);

  o.offset = 10000;  // the limit is met exactly at the bucket's last row
  o.limit = 1;
  page = browse_files(fx.conn(), "type", "other", o);
  EXPECT_EQ(paths(page).size(), 1u);
  EXPECT_EQ(page["has_more"], false);
}

}  // namespace
}  // namespace lumatrove::db
