/*
 * Checks the overview and browse queries of a file catalog against small databases filled for the
 * purpose. A typical test lays out rows in its own CatalogFixture, commits, runs a query and turns
 * the records into JSON through as_json(), so one comparison covers field names as well as values.
 * The earlier tests state literal answers. The last one fills a mixed catalog with
 * lay_out_mixed_catalog() and has expect_reference_answers() and expect_reference_pages() compare
 * the queries with plainer forms of the same questions. Those helpers need just a connection, so
 * they can run again after writes and after the schema is applied anew.
 */
#include "lumatrove/db/overview_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "lumatrove/db/path_folder.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/server/catalog_json.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/unicode.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using testing::CatalogFixture;

// The records in their JSON forms, as the answers carry them.
template <class Record>
Json as_json(const Record& record) {
  return server::to_json(record);
}
// For a vector argument this overload is more specialised than the one above, so it wins. The
// result has the type conn.query() returns, which lets a list of records be compared directly with
// the rows of a reference query.
template <class Record>
std::vector<Row> as_json(const std::vector<Record>& records) {
  std::vector<Row> out;
  for (const Record& record : records) out.push_back(server::to_json(record));
  return out;
}
// Keys keep their own type instead of becoming JSON object names, so a caller can still look up a
// drive by its integer id, as in details.at(d1).
template <class Key, class Record>
std::map<Key, Json> as_json(const std::map<Key, Record>& records) {
  std::map<Key, Json> out;
  for (const auto& [key, record] : records) out.emplace(key, server::to_json(record));
  return out;
}

// The order of the page is kept, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> paths(const Json& page) {
  std::vector<std::string> out;
  for (const auto& f : page["files"]) out.push_back(f["path"].get<std::string>());
  return out;
}

// A null handler or MIME type leaves the FileSpec default in place. The default time, 1700000000,
// falls on 14 November 2023 UTC, which is why tests that never set a time expect the year "2023"
// and the month "2023-11".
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
  // Added as a photo and then marked removed: the image count below must stay 0, since removed
  // files count nowhere.
  const auto gone = add(fx, "/v/e.jpg", "photo");
  fx.conn().execute("UPDATE files SET status = 'removed' WHERE id = ?", {gone});
  fx.conn().commit();

  const auto counts = as_json(collection_overview_counts(fx.conn()));
  // Keys are collected in iteration order and the expected order is not alphabetical, so this also
  // requires the JSON object to keep the order of insertion. Categories without files must still
  // be present, with zeros.
  std::vector<std::string> keys;
  for (const auto& item : counts.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"image", "video", "pdf", "audio", "archive", "document",
                                            "other"}));
  // Two PDFs of 10 and 20 bytes give 30. The MIME type is what tells them from the text file,
  // which has the same "document" handler.
  EXPECT_EQ(counts["pdf"], Json({{"count", 2}, {"size_bytes", 30}}));
  EXPECT_EQ(counts["document"]["count"], 1);  // text/plain is not a PDF
  EXPECT_EQ(counts["image"]["count"], 0);
  EXPECT_EQ(counts["other"]["size_bytes"], 7);

  // Unlike the totals, the facets leave out empty categories: pdf, document and other remain,
  // hence three.
  const auto facets = as_json(browse_facets(fx.conn(), "type"));
  ASSERT_EQ(facets.size(), 3u);
  EXPECT_EQ(facets[0], Json({{"value", "pdf"}, {"label", "PDFs"}, {"count", 2}}));
  for (const auto& bucket : facets) {  // the listing's category agrees with the totals'
    SCOPED_TRACE(bucket["value"].get<std::string>());
    EXPECT_EQ(as_json(browse_files(fx.conn(), "type", bucket["value"].get<std::string>()))["total"],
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

  // The "other" files number 123: 15 + 14 + ... + 1 = 120 numbered ones, README, UPPER.DAT and
  // u.xyz. The unsupported file belongs here too, because its status is not 'removed'.
  const auto other = as_json(overview_breakdown_extensions(fx.conn(), "other"));
  EXPECT_EQ(other["total"], as_json(collection_overview_counts(fx.conn()))["other"]["count"]);
  ASSERT_EQ(other["extensions"].size(), 12u);
  EXPECT_EQ(other["extensions"][0]["ext"], ".x1");
  // Shown: the 12 most common; hidden: .x13-.x15 (3+2+1 files), "(no extension)" and .dat.
  EXPECT_EQ(other["more_count"], 3 + 2 + 1 + 1 + 1 + 1);
  // A limit of 100 is above the 18 groups there are, so nothing is hidden and the two special
  // names can be looked for: the label for files without an extension, and ".dat", which shows
  // that extensions are lower-cased.
  const auto all = as_json(overview_breakdown_extensions(fx.conn(), "other", 100));
  bool found_none = false, found_dat = false;
  for (const auto& e : all["extensions"]) {
    found_none |= e["ext"] == "(no extension)";
    found_dat |= e["ext"] == ".dat";
  }
  EXPECT_TRUE(found_none);
  EXPECT_TRUE(found_dat);
  // With a limit of 0 no group is shown, so the hidden count has to equal the total.
  EXPECT_EQ(as_json(overview_breakdown_extensions(fx.conn(), "other", 0))["more_count"],
            other["total"]);

  const auto unsupported = as_json(overview_breakdown_extensions(fx.conn(), "unsupported"));
  EXPECT_EQ(unsupported["total"], count_unsupported_files(fx.conn()));
  // Catching by hand instead of with EXPECT_THROW gives access to the message. FAIL() is reached
  // only if nothing was thrown.
  try {
    as_json(overview_breakdown_extensions(fx.conn(), "weird"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown breakdown kind: 'weird'");
  }
}

TEST(OverviewQueries, RepositoriesYearsCamerasAndDetails) {
  CatalogFixture fx;
  const auto d1 = fx.add_drive("/d1", "Photos");
  // An empty display name makes the overview fall back to the mount path, so this drive is
  // expected as "/d2".
  const auto d2 = fx.add_drive("/d2", "");
  fx.add_file({.drive_id = d1, .path = "/d1/a.jpg", .modified_at = 946684800, .handler = "photo"});
  fx.add_file({.drive_id = d1, .path = "/d1/b.mp4", .modified_at = 1700000000, .handler = "video"});
  const auto c = fx.add_file({.drive_id = d2, .path = "/d2/c.jpg", .handler = "photo"});
  // Clearing the time leaves three live files of which two have a year. The timeline must skip
  // this one, while total_files in the context still counts it.
  fx.conn().execute("UPDATE files SET modified_at = NULL WHERE id = ?", {c});
  fx.conn().commit();
  fx.add_meta(c, Json{{"camera_make", "Canon"}, {"camera_model", " EOS "}});

  const auto repos = as_json(collection_overview_by_repository(fx.conn()));
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[0]["name"], "Photos");
  EXPECT_EQ(repos[1]["name"], "/d2");

  // The timeline runs from the oldest year to the newest, the opposite of the year facets below.
  // 946684800 is the first second of 2000 in UTC, so a shift to a local time zone west of it would
  // show up as 1999.
  const auto years = as_json(collection_timeline_by_year(fx.conn()));
  ASSERT_EQ(years.size(), 2u);
  EXPECT_EQ(years[0], Json({{"year", "2000"}, {"count", 1}}));
  const auto year_facets = as_json(browse_facets(fx.conn(), "year"));
  EXPECT_EQ(year_facets[0]["value"], "2023");  // newest first
  EXPECT_EQ(as_json(browse_facets(fx.conn(), "month"))[1]["value"], "2000-01");
  const auto ctx = as_json(browse_dimension_context(fx.conn(), "year"));
  EXPECT_EQ(ctx["total_files"], 3);
  EXPECT_EQ(ctx["files_with_value"], 2);
  // Null rather than 0: a year has no enrichment to wait for. The location dimension, in a later
  // test, gives a number here.
  EXPECT_TRUE(ctx["pending_enrichment"].is_null());

  const auto cams = as_json(collection_top_cameras(fx.conn()));
  ASSERT_EQ(cams.size(), 1u);
  // Make and model are joined with one space and only the ends are trimmed. "Canon" + " " + " EOS
  // " becomes "Canon  EOS", with the inner double space kept.
  EXPECT_EQ(cams[0]["label"], "Canon  EOS");

  // d1 holds one image and one video: on a tie the earlier category wins.
  const auto details = as_json(collection_repository_details(fx.conn()));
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
  const auto facets = as_json(browse_facets(fx.conn(), "folder"));
  // The two folders with one file each tie and are then ordered by name: "/" sorts before "C:". A
  // file directly under the root gets the folder "/", not an empty one.
  ASSERT_EQ(facets.size(), 3u);
  EXPECT_EQ(facets[0], Json({{"value", "/a/b"}, {"label", "/a/b"}, {"count", 2}}));
  EXPECT_EQ(facets[1]["value"], "/");
  EXPECT_EQ(facets[2]["value"], "C:");
  EXPECT_EQ(folder_of("plain"), "plain");
}

// The folder expression the live folder index is laid over names the folder folder_of() names,
// for every shape of path: without a separator, with one first or last, doubled, Windows-style,
// and bytes that are not valid UTF-8 beside a separator.
TEST(OverviewQueries, FolderExpressionMatchesFolderOf) {
  CatalogFixture fx;
  // In "a\xC3/\xA9" the separator stands between the two bytes that together encode one character.
  // An expression that removes separators and then counts characters would see them merge and cut
  // the path at the wrong place.
  const std::vector<std::string> paths = {
      "plain", "/", "//", "/top.txt", "\\top", "a/", "a//b", "/a/b/c.jpg", "C:\\x\\y.doc",
      "mixed/dir\\name", "/caf\xC3\xA9/\xC3\xA9t\xC3\xA9.jpg", "a\xC3/\xA9", "/\xFF\xFE/\x80z",
      "\xC3\xA9", "x/\xE2\x82", "\xE2\x82/y", "/d/\xF0\x9F\x93\xB7 photo.jpg"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    // The subselect gives the bound text the column name path, so the expression runs as it would
    // over a table row without a file being stored. Binding also passes the invalid bytes through
    // without quoting them in SQL.
    EXPECT_EQ(fx.conn().scalar("SELECT " + path_folder_sql() + " FROM (SELECT ? AS path)", {path}),
              folder_of(path));
  }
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
  // These cases tell exact matching from a plain LIKE. "/a/b" must not take in "/a/bc" or "/a/B",
  // and an unescaped "_" matches any one character, so "/a/100_PANA" would also find
  // "/a/100XPANA". "C:" has no file of its own and is found through the tree scope. A trailing
  // separator, as in "/a/b/", makes no difference.
  const std::vector<Case> cases = {
      {"/a/b", "direct", {"/a/b/c.jpg"}},    {"/a/b", "tree", {"/a/b/c.jpg", "/a/b/sub/e.jpg"}},
      {"/a/B", "direct", {"/a/B/g.jpg"}},    {"/a/100_PANA", "direct", {"/a/100_PANA/h.jpg"}},
      {"/", "direct", {"/root.jpg"}},        {"C:\\Photos", "direct", {"C:\\Photos\\w.jpg"}},
      {"C:", "tree", {"C:\\Photos\\w.jpg"}}, {"/a/b/", "direct", {"/a/b/c.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.scope);
    const auto page =
        as_json(browse_files(fx.conn(), "folder", c.folder, {.folder_scope = c.scope}));
    EXPECT_EQ(paths(page), c.expected);
    EXPECT_EQ(page["total"], static_cast<std::int64_t>(c.expected.size()));
  }
  // The direct listing agrees with the folder facet's count.
  for (const auto& bucket : as_json(browse_facets(fx.conn(), "folder"))) {
    SCOPED_TRACE(bucket["value"].get<std::string>());
    EXPECT_EQ(
        as_json(browse_files(fx.conn(), "folder", bucket["value"].get<std::string>()))["total"],
        bucket["count"]);
  }
  // The escape character itself has to be escaped along with "_" and "%", otherwise the backslash
  // of a Windows path would swallow the character after it. The twelve characters here become
  // fifteen. SQLite has no default escape character, so a LIKE using this text must name the
  // backslash in an ESCAPE clause.
  EXPECT_EQ(like_escape("100_PANA\\50%"), "100\\_PANA\\\\50\\%");
}

TEST(OverviewQueries, BrowseValidatesAndHandlesOtherDimensions) {
  CatalogFixture fx;
  const auto d = fx.default_drive();
  const auto a = add(fx, "/v/b.jpg", "photo");
  add(fx, "/v/A.jpg", "photo");
  fx.add_meta(a, Json{{"gps_location", "Paris, France"}, {"gps_lat", 1.0}, {"gps_lon", 2.0}});
  // Has coordinates but a blank place name. That makes it a file still waiting for enrichment, not
  // a file with a location, so the context below counts one of each.
  const auto pending = add(fx, "/v/p.jpg", "photo");
  fx.add_meta(pending, Json{{"gps_lat", 1.0}, {"gps_lon", 2.0}, {"gps_location", "  "}});

  // With three files on the drive and a limit of 2, the page ends before the bucket does, so
  // next_offset is 2 and has_more is true. The files come back by name, not in the order they were
  // added.
  const auto page = as_json(browse_files(fx.conn(), "repository", std::to_string(d), {.limit = 2}));
  EXPECT_EQ(paths(page), (std::vector<std::string>{"/v/A.jpg", "/v/b.jpg"}));
  EXPECT_EQ(page["next_offset"], 2);
  EXPECT_EQ(page["has_more"], true);
  // A repository value that is not a number gives an empty answer instead of an error. The
  // comparison is on the whole object, so such an answer carries no paging fields.
  EXPECT_EQ(as_json(browse_files(fx.conn(), "repository", "abc")),
            Json({{"files", Json::array()}, {"total", 0}}));
  EXPECT_EQ(paths(as_json(browse_files(fx.conn(), "location", "Paris, France"))),
            (std::vector<std::string>{"/v/b.jpg"}));
  EXPECT_EQ(as_json(browse_files(fx.conn(), "year", "2023"))["total"], 3);
  EXPECT_EQ(as_json(browse_files(fx.conn(), "month", "2023-11"))["total"], 3);
  // The neighbouring month must be empty, which checks that a month's range ends where the next
  // begins.
  EXPECT_EQ(as_json(browse_files(fx.conn(), "month", "2023-12"))["total"], 0);
  EXPECT_EQ(as_json(browse_files(fx.conn(), "type", "image"))["total"], 3);
  const auto ctx = as_json(browse_dimension_context(fx.conn(), "location"));
  EXPECT_EQ(ctx["files_with_value"], 1);
  EXPECT_EQ(ctx["pending_enrichment"], 1);

  try {
    as_json(browse_files(fx.conn(), "colour", "x"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid browse dimension 'colour'. Must be one of: ['camera', 'folder', "
                 "'location', 'month', 'repository', 'type', 'year']");
  }
  try {
    // The folder scope is checked even though the "type" dimension has no use for it, so a wrong
    // option is reported whatever the dimension.
    as_json(browse_files(fx.conn(), "type", "image", {.folder_scope = "deep"}));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid folder scope 'deep'. Must be one of: ['direct', 'tree']");
  }
  try {
    as_json(browse_files(fx.conn(), "type", "image", {.media_category = "pics"}));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid media category 'pics'. Must be one of: ['archives', 'audio', 'code', "
                 "'documents', 'images', 'other', 'pdfs', 'system', 'technical', 'videos']");
  }
  // The facet and context queries have to reject an unknown dimension too, not just the file
  // listing.
  EXPECT_THROW(as_json(browse_facets(fx.conn(), "colour")), ValueError);
  EXPECT_THROW(as_json(browse_dimension_context(fx.conn(), "colour")), ValueError);
}

TEST(OverviewQueries, MediaFilteredPagesWalkABoundedNumberOfRows) {
  CatalogFixture fx;
  const auto d = fx.default_drive();
  const auto scan = fx.add_scan(d);
  std::vector<Params> rows;
  // Starting at 100000 keeps the numbers equally long, so sorting by name gives the numeric order,
  // and row i of the bucket is file i. "zz.jpg" sorts after them and sits at offset 10000.
  for (int i = 0; i < 10000; ++i) {
    rows.push_back({d, scan, "/v/t" + std::to_string(100000 + i) + ".txt",
                    "t" + std::to_string(100000 + i) + ".txt"});
  }
  // The handler is 'generic' and the stored extension is empty, so this file lands in the "other"
  // bucket, and its name or path is what lets the "images" filter find it.
  rows.push_back({d, scan, "/v/zz.jpg", "zz.jpg"});
  fx.conn().execute_many(
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, handler)"
      " VALUES (?, ?, ?, ?, '', 1, 'generic')",
      rows);
  fx.conn().commit();

  // The filter is applied while walking the bucket, and one call walks at most 4000 rows. Here
  // those are all text files, so the page is empty and yet has_more is true: a caller must go on
  // by has_more and next_offset, not stop at an empty page. next_offset counts rows walked, not
  // files returned, and total is the size of the unfiltered bucket.
  BrowseOptions o{.limit = 5, .media_category = "images"};
  auto page = as_json(browse_files(fx.conn(), "type", "other", o));
  EXPECT_TRUE(page["files"].empty());
  EXPECT_EQ(page["next_offset"], 4000);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["scan_capped"], true);
  EXPECT_EQ(page["total"], 10001);

  // From 8000 there are 2001 rows left, fewer than the cap, so the walk reaches the end: the image
  // is found, next_offset is 8000 + 2001 = 10001, and scan_capped is false.
  o.offset = 8000;
  page = as_json(browse_files(fx.conn(), "type", "other", o));
  EXPECT_EQ(paths(page), (std::vector<std::string>{"/v/zz.jpg"}));
  EXPECT_EQ(page["next_offset"], 10001);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["scan_capped"], false);

  o.offset = 10000;  // the limit is met exactly at the bucket's last row
  // A full page normally suggests that more follows. Here the match is the last row of the bucket,
  // so has_more must come from the rows left and not from the page being full.
  o.limit = 1;
  page = as_json(browse_files(fx.conn(), "type", "other", o));
  EXPECT_EQ(paths(page).size(), 1u);
  EXPECT_EQ(page["has_more"], false);
}

// The straightforward forms of the overview and browse aggregates, one CASE or strftime() per
// row and a join per file, which the queries must answer exactly as.
namespace reference {

// The fragments below expect the aliases f for files, m for file_metadata and d for drives. In
// this one the PDF test must come before the plain document test, which would otherwise take PDFs
// too. A NULL handler equals none of the names and falls to 'other'; a document with a NULL MIME
// type stays a document.
constexpr const char* kCategory =
    "(CASE WHEN f.handler = 'photo' THEN 'image' WHEN f.handler = 'video' THEN 'video'"
    " WHEN f.handler = 'audio' THEN 'audio' WHEN f.handler = 'archive' THEN 'archive'"
    " WHEN f.handler = 'document' AND f.mime_type = 'application/pdf' THEN 'pdf'"
    " WHEN f.handler = 'document' THEN 'document' ELSE 'other' END)";
// COALESCE is needed because joining NULL with || gives NULL, which would lose a model that has no
// make. TRIM then removes the space left over when one side is missing.
constexpr const char* kCamera =
    "TRIM(COALESCE(m.camera_make, '') || ' ' || COALESCE(m.camera_model, ''))";
constexpr const char* kHasCamera =
    "(m.camera_make IS NOT NULL OR m.camera_model IS NOT NULL) AND"
    " TRIM(COALESCE(m.camera_make, '') || ' ' || COALESCE(m.camera_model, '')) != ''";
// Trimming serves just to rule out blank places. The value that is grouped and shown stays
// untrimmed.
constexpr const char* kHasLocation = "m.gps_location IS NOT NULL AND TRIM(m.gps_location) != ''";
// Takes the first name that is neither NULL nor empty: display name, label, mount path, and at
// last one made from the id, so a drive always gets a label.
constexpr const char* kLabel =
    "(CASE WHEN d.display_name IS NOT NULL AND d.display_name != '' THEN d.display_name"
    " WHEN d.label IS NOT NULL AND d.label != '' THEN d.label"
    " WHEN d.mount_path IS NOT NULL AND d.mount_path != '' THEN d.mount_path"
    " ELSE 'Repository ' || d.id END)";
// Unsupported files are live under this test; 'removed' is the one status it excludes.
const std::string kLive = "f.status != 'removed'";

Row counts(Connection& conn) {
  Row out;
  // Filling in zeros first fixes the order of the keys and keeps the categories that GROUP BY
  // returns no row for. The loop below then overwrites the ones that have files.
  for (const char* key : kOverviewCategories) out[key] = Row{{"count", 0}, {"size_bytes", 0}};
  for (const auto& r : conn.query(std::string("SELECT ") + kCategory +
                                  " AS c, COUNT(*) AS n, COALESCE(SUM(f.size_bytes), 0) AS size"
                                  " FROM files f WHERE " +
                                  kLive + " GROUP BY c")) {
    out[r["c"].get<std::string>()] = Row{{"count", r["n"]}, {"size_bytes", r["size"]}};
  }
  return out;
}

// Files are grouped per drive before the join, so a drive without live files gives no row. The
// final sort by id settles names that are equal without regard to case, such as "Alpha" and
// "alpha".
std::vector<Row> by_repository(Connection& conn) {
  return conn.query(std::string("SELECT d.id AS repository_id, ") + kLabel +
                    " AS name, t.n AS total_files, t.size AS total_size_bytes FROM"
                    " (SELECT f.drive_id AS drive_id, COUNT(*) AS n,"
                    " COALESCE(SUM(f.size_bytes), 0) AS size FROM files f WHERE " +
                    kLive +
                    " GROUP BY f.drive_id) t JOIN drives d ON d.id = t.drive_id"
                    " ORDER BY t.n DESC, name COLLATE NOCASE ASC, d.id ASC");
}

// Per drive, the category with the most live files, the earlier one on a tie.
std::map<std::int64_t, Json> dominant_types(Connection& conn) {
  std::map<std::int64_t, Json> out;
  for (const auto& r : conn.query(std::string("SELECT f.drive_id AS d, ") + kCategory +
                                  " AS c, COUNT(*) AS n FROM files f WHERE " + kLive +
                                  " GROUP BY d, c ORDER BY d, n DESC, CASE c WHEN 'image' THEN 0"
                                  " WHEN 'video' THEN 1 WHEN 'pdf' THEN 2 WHEN 'audio' THEN 3"
                                  " WHEN 'archive' THEN 4 WHEN 'document' THEN 5 ELSE 6 END")) {
    // Rows arrive with the best category of each drive first, and try_emplace() ignores a key that
    // is already there, so the first row wins. The CASE in the ORDER BY decides ties: one image
    // and one video give 'image'.
    out.try_emplace(r["d"].get<std::int64_t>(), r["c"]);
  }
  return out;
}

std::vector<Row> breakdown(Connection& conn, const std::string& kind) {
  // Any kind but "other" is read as the unsupported breakdown. An unsupported file can appear in
  // both, since it is live and may also have the category 'other'.
  const std::string where = kind == "other" ? kLive + " AND " + kCategory + " = 'other'"
                                            : std::string("f.status = 'unsupported'");
  return conn.query(
      "SELECT CASE WHEN COALESCE(f.extension, '') = '' THEN '(no extension)'"
      " ELSE LOWER(f.extension) END AS ext, COUNT(*) AS count,"
      " COALESCE(SUM(f.size_bytes), 0) AS size_bytes FROM files f WHERE " +
      where + " GROUP BY ext ORDER BY count DESC, ext COLLATE NOCASE ASC");
}

// The text in order ends the statement, so callers can append a LIMIT to the direction. GROUP BY 1
// groups by the formatted period, and a time that strftime() cannot format forms a group with a
// NULL value.
std::vector<Row> periods(Connection& conn, const char* format, const std::string& order,
                         bool as_facets) {
  return conn.query(
      std::string("SELECT strftime(?, f.modified_at, 'unixepoch') AS ") +
          (as_facets ? "value, strftime(?, f.modified_at, 'unixepoch') AS label" : "year") +
          ", COUNT(*) AS count FROM files f WHERE " + kLive +
          " AND f.modified_at IS NOT NULL GROUP BY 1 ORDER BY 1 " + order,
      as_facets ? Params{format, format} : Params{format});
}

// The inner join leaves out files without metadata. Grouping is exact, so "Paris" and "paris" stay
// two places; the label order treats them as equal, and the last sort key, the value itself, keeps
// their order fixed.
std::vector<Row> metadata_facets(Connection& conn, bool camera, bool with_value,
                                 std::int64_t limit) {
  const std::string expr = camera ? kCamera : "m.gps_location";
  return conn.query("SELECT " + expr + (with_value ? " AS value, " + expr : std::string()) +
                        " AS label, COUNT(*) AS count FROM files f JOIN file_metadata m"
                        " ON m.file_id = f.id WHERE " +
                        kLive + " AND " + (camera ? kHasCamera : kHasLocation) +
                        " GROUP BY 1 ORDER BY count DESC, label COLLATE NOCASE ASC, 1 ASC LIMIT ?",
                    {limit});
}

// Derives folders with folder_of() in C++ instead of the SQL folder expression, so the facets are
// checked against a separate calculation.
std::map<std::string, std::int64_t> folders(Connection& conn) {
  std::map<std::string, std::int64_t> out;
  for (const auto& r : conn.query("SELECT f.path AS path FROM files f WHERE " + kLive)) {
    const std::string folder = folder_of(r["path"].get<std::string>());
    if (!folder.empty()) ++out[folder];
  }
  return out;
}

}  // namespace reference

// A catalog that takes every path the aggregates treat apart: each handler with and without
// MIME types, removed and unsupported files, files without a time or before 1970 or on a period's
// first and last second, cameras and places differing only in case or blank, Windows, root and
// odd paths, paths without a separator or that are not valid UTF-8, and a drive without files.
void lay_out_mixed_catalog(CatalogFixture& fx) {
  // "Alpha" and "alpha" tie when case is ignored, and the empty name makes the label fall back to
  // the mount path. The fourth drive gets no files and must stay out of the overview.
  const std::vector<std::int64_t> drives = {fx.add_drive("/d0", "Alpha"), fx.add_drive("/d1", ""),
                                            fx.add_drive("/d2", "alpha")};
  fx.add_drive("/empty", "Empty");
  std::vector<std::int64_t> scans;
  for (const auto d : drives) scans.push_back(fx.add_scan(d));
  const std::vector<Json> handlers = {"photo",    "video",   "audio",   "archive",
                                      "document", "generic", "unknown", nullptr};
  const std::vector<Json> mimes = {"image/jpeg", "application/pdf", "text/plain", nullptr};
  // Times on both sides of a boundary: 1704067200 is the first second of 2024 and 1704067199 the
  // last of 2023, while 1706745599 and 1706745600 part January from February. -1 and -86401 lie in
  // December 1969, and null is a file without a time.
  const std::vector<Json> times = {1704067200, 1704067199, 1706745599, 1706745600, -1,
                                   -86401,     0,          nullptr,    1262304000, 946684799};
  const std::vector<std::string> extensions = {".jpg", ".JPG", "", ".x", ".pdf"};
  const std::vector<std::string> statuses = {"extracted", "removed", "unsupported", "cataloged",
                                             "extracted"};
  // A fixed seed gives the same catalog on every run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition. Adding or removing a call to next() changes all the draws
  // after it.
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short cycles, so they are shifted out. n must
    // not be 0.
    return (seed >> 8) % n;
  };
  std::vector<Params> rows;
  for (int i = 0; i < 700; ++i) {
    const auto d = next(3);
    const std::string ext = extensions[next(extensions.size())];
    std::string name = "n" + std::to_string(next(60)) + ext;
    std::string path;
    switch (next(10)) {
      case 0:
        // This path does not depend on the drive, so the same Windows folder holds files of
        // several repositories. That gives the repository filter of a folder listing something to
        // separate.
        path = "C:\\Pics\\" + std::to_string(next(3)) + "\\" + name;
        break;
      case 1:
        path = "/" + name;
        break;
      case 2:
        path = "/d" + std::to_string(d) + "/Ä/ö/" + name;
        break;
      case 3:
        // The stored filename lacks the ".bak", so the folder cannot be had by cutting the
        // filename's length off the path.
        path = "/d" + std::to_string(d) + "/odd/" + name + ".bak";
        break;  // not its name
      case 4:   // a path ending in its separator, with no file name
        path = "/d" + std::to_string(d) + "/trail" + std::to_string(i) + "/";
        name = "";
        break;
      case 5:  // its own folder, yet in no folder's bucket
        path = name;
        break;
      case 6:  // bytes that are no UTF-8 text, one joining the separator's neighbours
        path = "/d" + std::to_string(d) + (next(2) == 0 ? "/bad\xff\xc3/" : "/\xc3/\xa9") + name;
        break;
      default:
        path = "/d" + std::to_string(d) + "/f" + std::to_string(next(6)) + "/" + name;
    }
    const Json modified = next(5) == 0
                              ? times[next(times.size())]
                              : Json(900000000 + static_cast<std::int64_t>(next(800000000)));
    // The "#i" suffix keeps paths distinct although names are drawn from few possibilities. Files
    // with an empty name get no suffix, as their path already contains i; they tie on the
    // filename, which leaves their order to the id. Values in a braced list are evaluated from
    // left to right, so the draws fall in a defined order.
    rows.push_back({drives[d], scans[d], path + (name.empty() ? "" : "#" + std::to_string(i)),
                    name.empty() ? name : name + "#" + std::to_string(i), ext,
                    static_cast<std::int64_t>(next(5000)), modified,
                    handlers[next(handlers.size())], mimes[next(mimes.size())],
                    statuses[next(statuses.size())]});
  }
  fx.conn().execute_many(
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, modified_at,"
      " handler, mime_type, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      rows);
  // The blank make without a model and the pair of nulls both trim to nothing and count as no
  // camera. "Canon" with " EOS " keeps its inner double space and so forms a different bucket from
  // "Canon" with "EOS".
  const std::vector<std::pair<Json, Json>> cameras = {
      {"Canon", "EOS"},   {"canon", "EOS"},   {nullptr, "X100"}, {"  ", nullptr},
      {"Nikon", nullptr}, {nullptr, nullptr}, {"Canon", " EOS "}};
  const std::vector<Json> places = {"Paris", "paris", "  ", nullptr, "", "Lyon"};
  std::vector<Params> meta;
  // Relies on the files inserted above having the ids 1 to 700, so this must run on a catalog
  // without earlier files. Steps of one or two leave some files without a metadata row.
  for (std::int64_t id = 1; id <= 700; id += 1 + next(2)) {
    const auto& [make, model] = cameras[next(cameras.size())];
    meta.push_back({id, make, model, places[next(places.size())]});
  }
  fx.conn().execute_many(
      "INSERT INTO file_metadata (file_id, camera_make, camera_model, gps_location)"
      " VALUES (?, ?, ?, ?)",
      meta);
  fx.conn().commit();
}

// Gives up the order of the facets, so a wrong count can be told from a wrong ranking, which is
// compared separately.
std::map<std::string, std::int64_t> facet_counts(const std::vector<Row>& facets) {
  std::map<std::string, std::int64_t> out;
  for (const auto& f : facets) out[f["value"].get<std::string>()] = f["count"].get<std::int64_t>();
  return out;
}

// The display labels of the types, such as "PDFs", are not part of the plain SQL, so they are
// dropped before comparing. The rows are taken by value because erase() changes them; for rows
// without a label it does nothing.
std::vector<Json> without_labels(std::vector<Row> rows) {
  std::vector<Json> out;
  for (auto& r : rows) {
    r.erase("label");
    out.push_back(r);
  }
  return out;
}

// Compares the aggregates with their plain forms on whatever the catalog holds at the moment. It
// writes nothing, so it can be called after each change.
void expect_reference_answers(Connection& conn) {
  const Row counts = as_json(collection_overview_counts(conn));
  EXPECT_EQ(counts, reference::counts(conn));
  EXPECT_EQ(as_json(collection_overview_by_repository(conn)), reference::by_repository(conn));
  EXPECT_EQ(
      count_repositories(conn),
      conn.scalar("SELECT COUNT(DISTINCT f.drive_id) FROM files f WHERE " + reference::kLive));
  const auto details = as_json(collection_repository_details(conn));
  // Goes through the reference's drives, which are those with live files, so details for an empty
  // drive are not compared here.
  for (const auto& [drive, type] : reference::dominant_types(conn)) {
    SCOPED_TRACE(drive);
    EXPECT_EQ(details.at(drive)["dominant_type"], type);
  }
  // The combined overview has to agree with the separate queries, part by part.
  const CollectionOverview overview = collection_overview(conn);
  EXPECT_EQ(as_json(overview.counts), counts);
  EXPECT_EQ(as_json(overview.by_repository), reference::by_repository(conn));
  EXPECT_EQ(as_json(overview.repository_details), details);
  EXPECT_EQ(overview.repository_count, count_repositories(conn));

  for (const std::string kind : {"other", "unsupported"}) {
    SCOPED_TRACE(kind);
    const auto groups = reference::breakdown(conn, kind);
    // The limit of 1000 is above the number of groups, so the whole list is compared, including
    // its order.
    EXPECT_EQ(as_json(overview_breakdown_extensions(conn, kind, 1000))["extensions"], Json(groups));
  }
  EXPECT_EQ(as_json(collection_timeline_by_year(conn)),
            reference::periods(conn, "%Y", "ASC", false));
  EXPECT_EQ(as_json(collection_top_cameras(conn, 100)),
            reference::metadata_facets(conn, true, false, 100));

  // The small limit cuts through the ranking, so a query that limits before it sorts, or breaks
  // ties differently, gives other rows than the reference.
  for (const std::int64_t limit : {500, 3}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(as_json(browse_facets(conn, "year", limit)),
              reference::periods(conn, "%Y", "DESC LIMIT " + std::to_string(limit), true));
    EXPECT_EQ(as_json(browse_facets(conn, "month", limit)),
              reference::periods(conn, "%Y-%m", "DESC LIMIT " + std::to_string(limit), true));
    EXPECT_EQ(as_json(browse_facets(conn, "camera", limit)),
              reference::metadata_facets(conn, true, true, limit));
    EXPECT_EQ(as_json(browse_facets(conn, "location", limit)),
              reference::metadata_facets(conn, false, true, limit));
    // The id is cast to text because a facet's value is a string, the form in which browse_files()
    // takes it back.
    EXPECT_EQ(as_json(browse_facets(conn, "repository", limit)),
              conn.query(std::string("SELECT CAST(d.id AS TEXT) AS value, ") + reference::kLabel +
                             " AS label, t.n AS count FROM (SELECT f.drive_id AS drive_id,"
                             " COUNT(*) AS n FROM files f WHERE " +
                             reference::kLive +
                             " GROUP BY f.drive_id) t JOIN drives d ON d.id = t.drive_id"
                             " ORDER BY t.n DESC, label COLLATE NOCASE ASC, d.id ASC LIMIT ?",
                         {limit}));
    EXPECT_EQ(without_labels(as_json(browse_facets(conn, "type", limit))),
              without_labels(conn.query(
                  std::string("SELECT ") + reference::kCategory +
                      " AS value, COUNT(*) AS count FROM files f WHERE " + reference::kLive +
                      " GROUP BY value ORDER BY count DESC, value ASC LIMIT ?",
                  {limit})));
  }
  const auto folders = reference::folders(conn);
  EXPECT_EQ(facet_counts(as_json(browse_facets(conn, "folder", 100000))), folders);
  // Most files first, then by the lower-cased folder, then the folder itself.
  std::vector<std::tuple<std::int64_t, std::string, std::string>> ranked;
  // Counts are stored negated so that a plain ascending sort of the tuples puts the largest first
  // and still orders the names upwards. The sign is turned back when the expected rows are built.
  for (const auto& [folder, n] : folders) ranked.emplace_back(-n, util::to_lower(folder), folder);
  std::sort(ranked.begin(), ranked.end());
  for (const std::size_t limit : {std::size_t{100000}, std::size_t{3}}) {
    std::vector<Row> expected;
    for (const auto& [n, lowered, folder] : ranked) {
      if (expected.size() == limit) break;
      expected.push_back(Row{{"value", folder}, {"label", folder}, {"count", -n}});
    }
    EXPECT_EQ(as_json(browse_facets(conn, "folder", static_cast<std::int64_t>(limit))), expected);
  }

  // "bogus" is no category: the reference finds no row for it, so the listing must give an empty
  // page with total 0 and not throw.
  for (const std::string category :
       {"image", "video", "pdf", "audio", "archive", "document", "other", "bogus"}) {
    SCOPED_TRACE(category);
    const auto page = as_json(browse_files(conn, "type", category, {.limit = 1000}));
    std::vector<std::int64_t> ids;
    for (const auto& f : page["files"]) ids.push_back(f["file_id"].get<std::int64_t>());
    std::vector<std::int64_t> expected;
    for (const auto& r :
         conn.query("SELECT f.id AS id FROM files f WHERE " + reference::kLive + " AND " +
                        reference::kCategory + " = ? ORDER BY f.filename COLLATE NOCASE, f.id",
                    {category})) {
      expected.push_back(r["id"].get<std::int64_t>());
    }
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(page["total"], static_cast<std::int64_t>(expected.size()));
  }
}

// One live file as the plain query sees it: its bucket value in every dimension.
struct PlainFile {
  std::int64_t id;
  // A value the file does not have is a JSON null. It equals no string, so such a file falls into
  // no bucket of that dimension.
  Json drive, path, category, year, month, camera, place;
};

// Every live file in page order, from one plain query.
std::vector<PlainFile> plain_files(Connection& conn) {
  // The LEFT JOIN keeps files without metadata, and a CASE without ELSE gives NULL when the file
  // has no usable camera or place. The ORDER BY is the page order, so slices of this list can
  // stand as expected pages.
  std::vector<PlainFile> out;
  for (const auto& r :
       conn.query(std::string("SELECT f.id AS id, f.drive_id AS drive, f.path AS path, ") +
                  reference::kCategory +
                  " AS c, strftime('%Y', f.modified_at, 'unixepoch') AS y,"
                  " strftime('%Y-%m', f.modified_at, 'unixepoch') AS m, CASE WHEN " +
                  reference::kHasCamera + " THEN " + reference::kCamera +
                  " END AS camera, CASE WHEN " + reference::kHasLocation +
                  " THEN m.gps_location END AS place FROM files f LEFT JOIN"
                  " file_metadata m ON m.file_id = f.id WHERE " +
                  reference::kLive + " ORDER BY f.filename COLLATE NOCASE, f.id")) {
    out.push_back({r["id"].get<std::int64_t>(), r["drive"], r["path"], r["c"], r["y"], r["m"],
                   r["camera"], r["place"]});
  }
  return out;
}

// Compares bytes, so case matters and invalid UTF-8 is no obstacle. A text shorter than the prefix
// does not match.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether the file belongs to the bucket, by the bucket table read literally.
bool in_bucket(const PlainFile& f, const std::string& dimension, const std::string& value,
               const std::string& scope) {
  if (dimension == "repository") return f.drive == Json(std::stoll(value));
  if (dimension == "type") return f.category == value;
  if (dimension == "year") return f.year == value;
  if (dimension == "month") return f.month == value;
  if (dimension == "camera") return f.camera == value;
  if (dimension == "location") return f.place == value;
  // The remaining dimension is the folder. The value must not be empty here, since back() is
  // called on it.
  const std::string path = f.path.get<std::string>();
  // Below the value: after it and a separator, or after the value itself when it ends in one.
  const bool ends_in_separator = value.back() == '/' || value.back() == '\\';
  std::optional<std::string> rest;
  for (const std::string& prefix : ends_in_separator
                                       ? std::vector<std::string>{value}
                                       : std::vector<std::string>{value + "/", value + "\\"}) {
    // The two candidate prefixes differ in their last character, so at most one matches. For the
    // value "/a/b", the path "/a/b/sub/e.jpg" leaves "sub/e.jpg", while "/a/bc/f.jpg" matches
    // neither.
    if (starts_with(path, prefix)) rest = path.substr(prefix.size());
  }
  if (!rest) return false;
  // A separator in the rest means the file lies in a subfolder, so "sub/e.jpg" belongs to the tree
  // but not to the direct listing. An empty rest, from a path that ends in its separator, counts
  // as direct.
  return scope == "tree" || rest->find_first_of("/\\") == std::string::npos;
}

// Pages of every bucket, small ones (which walk the live files in name order where the bucket is
// large) and whole ones (which sort the bucket), list exactly the files of the plain query.
void expect_reference_pages(Connection& conn) {
  // At least one file must be live, because files.front() is read below.
  const auto files = plain_files(conn);
  std::vector<std::tuple<std::string, std::string, std::string>> buckets;
  for (const std::string dimension :
       {"repository", "type", "year", "month", "camera", "location", "folder"}) {
    for (const auto& f : as_json(browse_facets(conn, dimension, 1000))) {
      // A time strftime() cannot place gives a period without text, which names no bucket.
      if (!f["value"].is_string()) continue;
      buckets.emplace_back(dimension, f["value"], "direct");
      if (dimension == "folder") buckets.emplace_back(dimension, f["value"], "tree");
    }
  }
  // Adds trees the facets need not offer: folders that may hold nothing but subfolders, and one
  // with a trailing separator. "/d0/bad\xff" is a cut-off part of the folder name "bad\xff\xc3"
  // and must find nothing, since a separator has to follow the value.
  for (const std::string tree :
       {"/d0", "/d1", "C:", "C:\\Pics", "/", "/d2/\xc3\x84", "/d0/bad\xff", "/d1/\xc3", "/d2/"}) {
    buckets.emplace_back("folder", tree, "tree");
  }
  const std::vector<std::pair<std::int64_t, std::int64_t>> pages = {{1, 0}, {2, 3}, {1000, 0}};
  // Without a repository, and within the first file's.
  const std::vector<std::optional<std::int64_t>> drives = {std::nullopt,
                                                           files.front().drive.get<std::int64_t>()};
  for (const auto& [dimension, value, scope] : buckets) {
    for (const auto& drive : drives) {
      // Worked out once per bucket and drive and then sliced for each page size, so the same list
      // gives both the expected ids and the total.
      std::vector<std::int64_t> expected;
      for (const auto& f : files) {
        if ((!drive || f.drive == *drive) && in_bucket(f, dimension, value, scope)) {
          expected.push_back(f.id);
        }
      }
      for (const auto& [limit, offset] : pages) {
        SCOPED_TRACE(dimension + " " + value + " " + scope + " limit " + std::to_string(limit) +
                     " offset " + std::to_string(offset) + (drive ? " on drive 1" : ""));
        const auto page = as_json(browse_files(
            conn, dimension, value,
            {.limit = limit, .offset = offset, .folder_scope = scope, .repository_id = drive}));
        std::vector<std::int64_t> ids;
        for (const auto& f : page["files"]) ids.push_back(f["file_id"].get<std::int64_t>());
        // Both ends are held to the length of the list. For a bucket of two files, the page with
        // limit 2 and offset 3 gets begin = 2 and end = 2: no ids, while the total is still 2.
        const auto begin = std::min(expected.size(), static_cast<std::size_t>(offset));
        const auto end = std::min(expected.size(), begin + static_cast<std::size_t>(limit));
        EXPECT_EQ(ids, std::vector<std::int64_t>(expected.begin() + begin, expected.begin() + end));
        EXPECT_EQ(page["total"], static_cast<std::int64_t>(expected.size()));
      }
    }
  }
}

TEST(OverviewQueries, AggregatesAnswerAsTheirPlainForms) {
  CatalogFixture fx;
  lay_out_mixed_catalog(fx);
  // Makes sure the layout produced several cameras, so the camera comparisons do not pass on empty
  // or single-row lists.
  ASSERT_GT(as_json(collection_top_cameras(fx.conn())).size(), 1u);
  {
    SCOPED_TRACE("four-digit years");
    expect_reference_answers(fx.conn());
    expect_reference_pages(fx.conn());
  }
  // A time past the year 9999 has no period (strftime() gives null): the plain grouping answers.
  fx.add_file({.path = "/d0/far.jpg", .modified_at = 300000000000, .handler = "photo"});
  // Ids with a wide gap.
  fx.conn().execute(
      "INSERT INTO files (id, drive_id, scan_id, path, filename, extension, size_bytes, status)"
      " SELECT 40000, drive_id, scan_id, '/d0/f1/late.jpg', 'late.jpg', '.jpg', 1, 'extracted'"
      " FROM files LIMIT 1");
  // The time 300000000000 lies beyond the year 11000. Its group without a period still has to
  // appear in the year and month facets, as it does in the reference, whereas
  // expect_reference_pages() skips it.
  fx.conn().commit();
  {
    SCOPED_TRACE("a time past 9999");
    expect_reference_answers(fx.conn());
    expect_reference_pages(fx.conn());
  }
  // Writes that move files between categories, drives, sizes and liveness, or delete them.
  for (const char* change :
       {"UPDATE files SET status = 'removed' WHERE id % 7 = 1",
        "UPDATE files SET status = 'extracted' WHERE id % 11 = 1",
        "UPDATE files SET handler = 'document', mime_type = 'application/pdf' WHERE id % 5 = 2",
        "UPDATE files SET mime_type = NULL WHERE id % 13 = 3",
        "UPDATE files SET handler = NULL WHERE id % 17 = 4",
        "UPDATE files SET drive_id = (SELECT MAX(id) FROM drives) WHERE id % 9 = 5",
        "UPDATE files SET size_bytes = size_bytes + 1000, status = 'cataloged' WHERE id % 6 = 0",
        "UPDATE files SET modified_at = modified_at + 2600000 WHERE id % 8 = 7",
        "UPDATE files SET modified_at = NULL WHERE id % 23 = 8",
        "UPDATE files SET modified_at = 1262304000, status = 'removed' WHERE id % 29 = 9",
        "DELETE FROM files WHERE id % 19 = 6 AND id NOT IN (SELECT file_id FROM file_metadata)"}) {
    // The changes build on one another, so later ones meet files already removed, revived or
    // moved. The trace names the statement after which an answer first went wrong. The DELETE
    // spares files that have a metadata row.
    SCOPED_TRACE(change);
    fx.conn().execute(change);
    fx.conn().commit();
    expect_reference_answers(fx.conn());
  }
  {
    SCOPED_TRACE("totals filled from the files of a catalog made before them");
    // Takes the catalog back to a state without the two totals tables and their triggers. Deleting
    // the version rows from 27 on makes apply_schema() treat those steps as not yet done and run
    // them again, this time over a catalog that already has files.
    fx.conn().execute_script(
        "DROP TRIGGER files_live_totals_insert; DROP TRIGGER files_live_totals_update;"
        " DROP TRIGGER files_live_totals_delete; DROP TABLE live_category_totals;"
        " DROP TRIGGER files_live_months_insert; DROP TRIGGER files_live_months_update;"
        " DROP TRIGGER files_live_months_delete; DROP TABLE live_month_totals;"
        " DELETE FROM schema_version WHERE version >= 27;");
    apply_schema(fx.conn());
    // No file has changed since the last comparison, so a difference here points to how the totals
    // are filled from existing rows, not to how writes keep them current.
    expect_reference_answers(fx.conn());
    expect_reference_pages(fx.conn());
  }
}

}  // namespace
}  // namespace lumatrove::db
