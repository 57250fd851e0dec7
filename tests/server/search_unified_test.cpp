// GET /unified-search through a running server: the short answer, query terms and the filter-only
// listing, parameter clamps, the ranked page's members and counts, diagnostics mode and vision.
#include <gtest/gtest.h>

#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;

// 2019-07-14 12:00 UTC and 2020-07-14 12:00 UTC.
constexpr std::int64_t kJuly2019 = 1563105600;
// Exactly 366 days after kJuly2019 (31622400 seconds), as 29 February 2020 lies between them. Both
// fall at noon in the middle of a month, so a time zone shift cannot move a file into another
// month or year.
constexpr std::int64_t kJuly2020 = 1594728000;

// Each test gets its own server and catalog. Files go straight into the catalog through srv, while
// the answers come back over HTTP, so a test covers the route from query string to JSON.
class UnifiedSearchRoute : public ::testing::Test {
 protected:
  // Reads srv while initialising drive, which works only because srv is declared first: members
  // are built in declaration order, whatever this list says.
  UnifiedSearchRoute() : drive(srv.online_drive()) {}

  // Adds a catalog row and its full-text entry and returns the id. Nothing here writes a file to
  // disk. The free-text tests search for words of the name, so the name decides what a query
  // finds.
  std::int64_t file(const std::string& name, std::int64_t modified = 1700000000,
                    std::optional<std::string> mime = "image/jpeg") {
    testing::FileSpec spec;
    spec.drive_id = drive;
    spec.path = srv.files().string() + "/" + name;
    spec.mime_type = std::move(mime);
    spec.modified_at = modified;
    const std::int64_t id = srv.catalog.add_file(spec);
    // The entry is added without any body text, so tests that need a match must put the search
    // word in the file name.
    srv.catalog.add_fts(id);
    return id;
  }
  testing::HttpReply get(const std::string& target) { return testing::get(srv.port(), target); }
  Json ok(const std::string& target) { return srv.ok(target); }
  // Ids are not sorted here, so a test that compares them with a list also depends on the order of
  // the page.
  static std::vector<std::int64_t> ids(const Json& page) { return testing::result_ids(page); }
  static std::vector<std::string> keys(const Json& object) { return testing::object_keys(object); }

  // Must stay above drive, whose initial value comes from this server.
  ArchiveServer srv;
  std::int64_t drive;
};

// The query is two encoded spaces, which count as no text at all. The catalog holds a file, so a
// count of 0 shows that blank text does not list everything.
TEST_F(UnifiedSearchRoute, EmptyTextGivesTheShortAnswerWithTheModeEchoed) {
  file("beach.jpg");
  const Json page = ok("/unified-search?q=%20%20&ranking_mode=Auto");
  EXPECT_EQ(keys(page),
            (std::vector<std::string>{"query", "results", "count", "elapsed_ms", "has_more",
                                      "ranking_mode", "ranking_changed_count"}));
  // Sent as "Auto" and echoed as "auto": the mode is accepted in any such casing and reported in
  // lower case.
  EXPECT_EQ(page["ranking_mode"], "auto");
  EXPECT_EQ(page["count"], 0);
}

TEST_F(UnifiedSearchRoute, UnknownRankingModeIsTheOnly400) {
  // limit and offset are unusable too, yet the error speaks only of the mode. Bad numbers are
  // replaced, as PageParametersAreClamped shows for limit=abc, and do not fail the request.
  const auto reply = get("/unified-search?q=beach&ranking_mode=best&limit=x&offset=y");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json()["error"],
            "Invalid ranking_mode 'best'. Must be one of: classic, intent_aware, auto.");
}

TEST_F(UnifiedSearchRoute, DateTermsWithoutFreeTextListTheirFilesAscending) {
  const std::int64_t a = file("a.jpg", kJuly2019);
  file("b.jpg", kJuly2020);
  // One day (86400 seconds) after the first file, so still July 2019, and of another type: the
  // listing is not limited to images. b.jpg has the right month but the wrong year, so it shows
  // that both terms must hold.
  const std::int64_t c = file("c.pdf", kJuly2019 + 86400, "application/pdf");
  const Json page = ok("/unified-search?q=year%3A2019%20month%3A7");
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{a, c}));
  // Both terms were taken out as filters, which leaves no free text to echo.
  EXPECT_EQ(page["query"], "");
  EXPECT_EQ(page["has_more"], false);
  const Json& row = page["results"][0];
  EXPECT_EQ(keys(row), (std::vector<std::string>{
                           "file_id", "filename", "path", "score", "score_pct", "matched_sources",
                           "explanations", "mime_type", "size_bytes", "thumbnail_url",
                           "repo_display_name", "repo_root_path", "repo_location",
                           "repository_status", "per_provider_scores", "why",
                           "duplicate_group_id", "duplicate_count"}));
  EXPECT_EQ(row["filename"], "a.jpg");
  // Nothing is ranked in a filter-only listing, so the score is null and not 0.
  EXPECT_TRUE(row["score"].is_null());
  // Rows of this listing carry the source "person" even when the query holds only date terms.
  EXPECT_EQ(row["matched_sources"], Json::array({"person"}));
  EXPECT_EQ(row["thumbnail_url"], "/thumbnail/" + std::to_string(a));
  EXPECT_EQ(row["repository_status"], "ONLINE");

  // A within-set disjoint from the date set empties the listing instead of widening it.
  const Json none = ok("/unified-search?q=year%3A2019&within_ids=" + std::to_string(a + 100));
  EXPECT_EQ(none["count"], 0);
}

// Exact copies carry their group and how many copies are still present, ranked or listed, so the
// page can show them as one card; a removed copy no longer counts.
TEST_F(UnifiedSearchRoute, CopiesCarryTheirGroupAndLiveCount) {
  const std::int64_t a = file("tram.jpg", kJuly2019);
  const std::int64_t b = file("tram copy.jpg", kJuly2019);
  // Joins the group as a live file and is marked removed afterwards, so the group keeps three
  // members of which two are still present.
  const std::int64_t gone = file("tram old.jpg", kJuly2019);
  const std::int64_t alone = file("tram map.jpg", kJuly2019);
  const std::int64_t group = srv.catalog.add_group("b3-tram", {a, b, gone});
  srv.catalog.conn().execute("UPDATE files SET status = 'removed' WHERE id = ?", {gone});
  // Other connections to the database cannot see the update before it is committed.
  srv.catalog.conn().commit();
  // The first query takes the ranked path and the second the filter-only path. All four files
  // match both, so the same checks hold for each.
  for (const std::string target : {"/unified-search?q=tram", "/unified-search?q=year%3A2019"}) {
    SCOPED_TRACE(target);
    const Json page = ok(target);
    // Rows are looked up by id because the order of the four files does not matter here.
    std::map<std::int64_t, Json> by_id;
    for (const Json& r : page["results"]) by_id[r["file_id"].get<std::int64_t>()] = r;
    // Has to stop the test when an id is absent: operator[] on the map would insert a null value,
    // and the null checks for the file without copies would then pass without any row.
    ASSERT_TRUE(by_id.count(a) && by_id.count(b) && by_id.count(alone));
    EXPECT_EQ(by_id[a]["duplicate_group_id"], group);
    // Three members less the removed one gives 2; the count includes the file itself.
    EXPECT_EQ(by_id[a]["duplicate_count"], 2);
    EXPECT_EQ(by_id[b]["duplicate_count"], 2);
    EXPECT_TRUE(by_id[alone]["duplicate_group_id"].is_null());
    // A file without copies has null here, not 0 or 1.
    EXPECT_TRUE(by_id[alone]["duplicate_count"].is_null());
  }
}

// A date term beside type terms lists only the files of those types, not every file of the date.
TEST_F(UnifiedSearchRoute, TypeFiltersNarrowTheFilterOnlyListing) {
  // All three files share one date, so year:2019 alone would list them all and any narrowing below
  // comes from the type parameters.
  file("photo.jpg", kJuly2019);
  const std::int64_t song = file("song.mp3", kJuly2019, "audio/mpeg");
  const std::int64_t scan = file("scan.pdf", kJuly2019, "application/pdf");
  EXPECT_EQ(ids(ok("/unified-search?q=year%3A2019&include_types=audio")),
            (std::vector<std::int64_t>{song}));
  // The value is a comma-separated list: dropping image and audio leaves only the PDF.
  EXPECT_EQ(ids(ok("/unified-search?q=year%3A2019&exclude_types=image,audio")),
            (std::vector<std::int64_t>{scan}));
  // A type that no file of the date has gives an empty listing; the filter is not dropped to find
  // something.
  EXPECT_EQ(ok("/unified-search?q=year%3A2019&include_types=video")["count"], 0);
}

TEST_F(UnifiedSearchRoute, DateTermsRestrictTheFreeTextSearch) {
  const std::int64_t in_2019 = file("harbour-2019.jpg", kJuly2019);
  file("harbour-2020.jpg", kJuly2020);
  const Json page = ok("/unified-search?q=harbour%20year%3A2019");
  // The date term is removed before the text is searched, so only the free word remains.
  EXPECT_EQ(page["query"], "harbour");
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{in_2019}));
  EXPECT_EQ(page["facets"]["scope"], "within_results");
  // The size of the set the date term resolved to: one file is from 2019. The search then runs
  // inside that set.
  EXPECT_EQ(page["facets"]["within_count"], 1);
}

TEST_F(UnifiedSearchRoute, TermsWhoseStoreIsMissingOrInvalidStayWords) {
  file("harbour.jpg");
  // Pairs of the encoded query and the text the engine should receive. Month 13 does not exist, so
  // the term stays in the text instead of becoming a filter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"harbour%20month%3A13", "harbour month:13"},
  };
  for (const auto& [q, engine_text] : cases) {
    SCOPED_TRACE(q);
    const Json page = ok("/unified-search?q=" + q);
    EXPECT_EQ(page["query"], engine_text);
    // Null means that no restriction was applied; 0 would mean a filter that matched nothing.
    EXPECT_TRUE(page["facets"]["within_count"].is_null());
  }
}

TEST_F(UnifiedSearchRoute, SimilarTermNamingNoFileGivesTheSimilarBrowse) {
  file("harbour.jpg");
  const Json page = ok("/unified-search?q=similar%3Anosuch.jpg&threshold=broad");
  // Unlike an invalid month, an unresolved similar term does not fall back to a word search: the
  // page is empty and the similar block explains why.
  EXPECT_EQ(page["count"], 0);
  EXPECT_EQ(page["query"], "");
  const Json& similar = page["similar"];
  EXPECT_EQ(similar["seed_ids"], Json::array());
  // The reference is kept as typed although it resolved to no id, which leaves seed_ids empty.
  EXPECT_EQ(similar["seed_refs"], Json::array({"nosuch.jpg"}));
  EXPECT_EQ(similar["threshold"], 0.7);
  EXPECT_EQ(similar["message"],
            "Could not find the image to match against. Check the id or filename.");
}

TEST_F(UnifiedSearchRoute, PageParametersAreClamped) {
  for (int i = 0; i < 3; ++i) file("kite-" + std::to_string(i) + ".jpg");
  // With three matches, limit=0 is raised to 1, limit=abc falls back to a default that fits all
  // three, and offset=-5 becomes 0. An offset of 99999 is cut to 3800, which is still past the
  // last match, so that page is empty.
  const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> cases = {
      // query, offset used, results on the page
      {"limit=0", 0, 1},         {"limit=abc", 0, 3},        {"limit=1000&offset=-5", 0, 3},
      {"offset=99999", 3800, 0}, {"limit=1&offset=1", 1, 1},
  };
  for (const auto& [query, offset, count] : cases) {
    SCOPED_TRACE(query);
    const Json page = ok("/unified-search?q=kite&" + query);
    EXPECT_EQ(page["offset"], offset);
    EXPECT_EQ(page["count"], count);
    // The total does not depend on the page, even when the page itself is empty.
    EXPECT_EQ(page["total_matched"], 3);
  }
  const Json first = ok("/unified-search?q=kite&limit=1");
  EXPECT_EQ(first["has_more"], true);
  // Offset 0 plus one result shown. On the last page the next offset is null, so a client can stop
  // there.
  EXPECT_EQ(first["next_offset"], 1);
  const Json all = ok("/unified-search?q=kite");
  EXPECT_EQ(all["has_more"], false);
  EXPECT_TRUE(all["next_offset"].is_null());
}

TEST_F(UnifiedSearchRoute, FullAnswerHasItsMembersInOrder) {
  const std::int64_t photo = file("lighthouse.jpg");
  srv.catalog.add_meta(photo, {{"photo_width", 4000}, {"photo_height", 3000}});
  const Json page = ok("/unified-search?q=lighthouse");
  // The lists are compared as ordered vectors, so moving, adding or dropping a member fails the
  // test.
  EXPECT_EQ(keys(page),
            (std::vector<std::string>{"query", "results", "count", "total_matched", "offset",
                                      "next_offset", "elapsed_ms", "has_more", "ranking_mode",
                                      "ranking_mode_applied", "ranking_changed_count",
                                      "deduped_count", "facets", "category_counts", "photo_first",
                                      "weak_visual", "vision", "lexical_fallback", "pipeline"}));
  // Stops the test before results[0] is read from an empty page.
  ASSERT_EQ(page["count"], 1);
  const Json& row = page["results"][0];
  EXPECT_EQ(keys(row), (std::vector<std::string>{"file_id",
                                                 "filename",
                                                 "path",
                                                 "score",
                                                 "score_pct",
                                                 "matched_sources",
                                                 "explanations",
                                                 "mime_type",
                                                 "size_bytes",
                                                 "thumbnail_url",
                                                 "has_preview",
                                                 "preview_status",
                                                 "repo_display_name",
                                                 "repo_root_path",
                                                 "repo_location",
                                                 "repository_status",
                                                 "ranking_adjustment",
                                                 "raw_similarity",
                                                 "location_cluster",
                                                 "width",
                                                 "height",
                                                 "duration_secs",
                                                 "page_count",
                                                 "content_class",
                                                 "match_context",
                                                 "media_category",
                                                 "result_category",
                                                 "is_internal_resource",
                                                 "apple_photos_kind",
                                                 "result_group",
                                                 "display_filename",
                                                 "why",
                                                 "duplicate_group_id",
                                                 "duplicate_count"}));
  EXPECT_EQ(row["width"], 4000);
  EXPECT_EQ(row["matched_sources"][0], "filename");
  // Ranks count from 1, not 0.
  EXPECT_EQ(row["ranking_adjustment"]["original_rank"], 1);
  EXPECT_EQ(page["ranking_mode_applied"], false);
  EXPECT_EQ(page["category_counts"]["Photos"], 1);
  // Every category is present even though only Photos has a file, so a client need not handle
  // absent keys.
  EXPECT_EQ(keys(page["category_counts"]),
            (std::vector<std::string>{"Photos", "Documents", "Design", "Video", "Audio", "Other",
                                      "Internal"}));
  EXPECT_EQ(page["weak_visual"]["enabled"], true);
  EXPECT_EQ(page["weak_visual"]["policy"], "abs+rel");
  EXPECT_EQ(page["pipeline"]["engine_results"], 1);
  EXPECT_EQ(page["pipeline"]["final"], 1);
}

TEST_F(UnifiedSearchRoute, TypeFiltersNarrowThePageAfterRanking) {
  file("map-a.jpg");
  file("map-b.pdf", 1700000000, "application/pdf");
  file("map-c.txt", 1700000000, "text/plain");
  const Json page = ok("/unified-search?q=map&include_types=image");
  EXPECT_EQ(page["count"], 1);
  // The engine finds all three files and the type filter then leaves one. total_matched is taken
  // before that filter, so it stays 3 and can exceed what the pages show.
  EXPECT_EQ(page["pipeline"]["engine_results"], 3);
  EXPECT_EQ(page["pipeline"]["after_type_filter"], 1);
  EXPECT_EQ(page["total_matched"], 3);
  EXPECT_EQ(page["facets"]["include_types"], Json::array({"image"}));

  const Json documents = ok("/unified-search?q=map&category=documents");
  EXPECT_EQ(documents["photo_first"]["category"], "documents");
  // The photo is still counted while the documents category is selected, so the counts describe
  // the results before the category narrows them.
  EXPECT_EQ(documents["category_counts"]["Photos"], 1);
  // Only a lower bound: map-a.jpg is a photo and gets held back, and the test does not fix how
  // many others are.
  EXPECT_GE(documents["photo_first"]["suppressed_count"], 1);
}

TEST_F(UnifiedSearchRoute, DiagnosticsModeScoresEveryProviderAndPagesNothing) {
  file("anchor.jpg");
  const Json page = ok("/unified-search?q=anchor&diagnostics=1");
  // Diagnostics mode has no paging, so the total and the next offset are null instead of numbers.
  EXPECT_TRUE(page["total_matched"].is_null());
  EXPECT_TRUE(page["next_offset"].is_null());
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["weak_visual"]["enabled"], false);
  ASSERT_EQ(page["count"], 1);
  const Json& row = page["results"][0];
  EXPECT_EQ(row["explanations"], Json::array());
  // All six providers have an entry, whether or not they found the file; only the filename score
  // is required to be above zero.
  EXPECT_EQ(keys(row["per_provider_scores"]),
            (std::vector<std::string>{"filename", "ocr", "gps", "audio", "archive", "vision"}));
  EXPECT_GT(row["per_provider_scores"]["filename"].get<double>(), 0.0);
  EXPECT_FALSE(row.contains("ranking_adjustment"));
  // Only "true" and "1" switch diagnostics on.
  EXPECT_FALSE(ok("/unified-search?q=anchor&diagnostics=yes")["total_matched"].is_null());
}

TEST_F(UnifiedSearchRoute, VisionBlockSaysWhyVisionDidNotRun) {
  file("tower.jpg");
  const Json off = ok("/unified-search?q=tower&enable_vision=false");
  EXPECT_EQ(off["vision"]["requested"], false);
  EXPECT_EQ(off["vision"]["status"], "not_requested");
  // Vision was not asked for, so a result found by name alone is no fallback.
  EXPECT_EQ(off["lexical_fallback"], false);
  // "no" is not one of the words that switch a provider off.
  const Json on = ok("/unified-search?q=tower&enable_vision=no");
  EXPECT_EQ(on["vision"]["requested"], true);
  EXPECT_EQ(on["vision"]["status"], "vision_disabled_on_server");
  EXPECT_EQ(on["vision"]["provider_state"], "disabled");
  // Here vision was wanted but is disabled on the server, so the answer is marked as a fallback.
  // The file is still found by its name, which keeps the count at 1.
  EXPECT_EQ(on["lexical_fallback"], true);
  EXPECT_EQ(on["count"], 1);
}

}  // namespace
}  // namespace lumatrove::server
