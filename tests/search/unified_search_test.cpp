// Tests of the unified search pass: one catalog read serves the engine's page, the facts, the
// classes and the reasons, the term restriction applies to the ranked page, and equal scores put
// reachable files first.
#include "lumatrove/search/unified_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/result_page_rows.h"
#include "lumatrove/search/unified_search_internal.h"
#include "lumatrove/server/catalog_json.h"

#include "tests/support/catalog_fixture.h"
#include "tests/support/search_stubs.h"

namespace lumatrove::search {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using lumatrove::testing::StubProvider;

// Gives each test its own catalog, since GoogleTest constructs a new fixture object per test. A
// test first adds files and metadata through cat, then calls run() with the scores the engine
// should see, so ranking is set by the test and not by real matching.
class UnifiedSearchPass : public ::testing::Test {
 protected:
  // Adds a catalog file under a fixed folder and returns its id, which the tests use as the key
  // for scores, metadata and expected rows.
  std::int64_t file(const std::string& name, const std::string& mime) {
    FileSpec spec;
    spec.path = "/vol/default/" + name;
    spec.mime_type = mime;
    spec.status = "extracted";
    return cat.add_file(spec);
  }

  // Puts one stub provider named "ocr" behind a real fusion engine and runs the whole pass on the
  // fixture's connection. The query is taken by value, so switching vision off here changes this
  // copy and leaves the caller's query as it was.
  UnifiedPage run(const FileScores& scores, UnifiedSearchQuery query) {
    SearchFusionEngine engine({std::make_shared<StubProvider>("ocr", scores)});
    query.request.enable_vision = false;
    return run_unified_search(cat.conn(), engine, query);
  }

  CatalogFixture cat;
};

TEST_F(UnifiedSearchPass, OneReadGivesTheRowsTheirFactsClassesAndTextReasons) {
  const auto report = file("report.pdf", "application/pdf");
  // The metadata must be in the catalog before run(), because the pass takes both the page count
  // and the quoted text from there. The word "budget" occurs once in the text, which fixes where
  // the snippet puts its ** marks.
  cat.add_meta(report, {{"extracted_text", "the quarterly budget of the club"},
                        {"pdf_page_count", 3}});
  UnifiedSearchQuery query;
  query.request.query = "budget";
  const UnifiedPage page = run({{report, 1.0}}, query);

  ASSERT_EQ(page.rows.size(), 1u);
  const UnifiedRow& row = page.rows.front();
  EXPECT_EQ(row.filename, "report.pdf");
  EXPECT_EQ(row.page_count, 3);
  EXPECT_EQ(row.content_class, "document");
  EXPECT_EQ(row.result_group, "Documents");
  // The extracted text came with the same read: the reason quotes it.
  const std::vector<WhyReason>& reasons = row.why.reasons;
  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons[0].source, "pdf_text");
  EXPECT_EQ(reasons[0].snippet, "the quarterly **budget** of the club");
}

TEST_F(UnifiedSearchPass, TheTermRestrictionNarrowsTheRankedPageAndTheCountsSayWhere) {
  const auto photo = file("a.jpg", "image/jpeg");
  const auto other = file("b.jpg", "image/jpeg");
  const auto text = file("c.txt", "text/plain");
  UnifiedSearchQuery query;
  query.request.query = "x";
  // Of the three scored files, this list keeps photo and text, and the image filter below then
  // drops text. The file other is an image too, so a count of 1 after the type filter shows that
  // the id restriction had already been applied by then.
  query.within_ids = std::vector<std::int64_t>{photo, text};
  query.include_types = {"image"};
  // The query text "x" holds no date, so a date reason on the row can come only from this label.
  query.term_filters.date_label = "2019";
  const UnifiedPage page = run({{photo, 1.0}, {other, 0.9}, {text, 0.8}}, query);

  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].file_id, photo);
  EXPECT_EQ(page.pipeline.engine_results, 3);
  EXPECT_EQ(page.pipeline.after_type_filter, 1);
  // The total still counts all three engine hits, and within_count is 2 because it is taken before
  // the type filter removes the text file.
  EXPECT_EQ(page.total_matched, 3);
  EXPECT_EQ(page.facets.within_count, 2);
  // The parsed terms reach the reasons without a second parse of the text.
  bool date_reason = false;
  for (const WhyReason& r : page.rows[0].why.reasons) date_reason |= r.source == "date";
  EXPECT_TRUE(date_reason);
}

TEST_F(UnifiedSearchPass, ACategoryVerdictHidesRowsOnceAndTheGroupsCountThemFirst) {
  const auto photo = file("a.jpg", "image/jpeg");
  const auto doc = file("b.pdf", "application/pdf");
  UnifiedSearchQuery query;
  query.request.query = "x";
  // The photo has the higher score but lies outside the category, so it is hidden and counted once
  // as suppressed. The group counts are taken before that, which is why Photos still shows 1.
  query.category = "documents";
  const UnifiedPage page = run({{photo, 1.0}, {doc, 0.9}}, query);

  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].file_id, doc);
  EXPECT_EQ(page.photo_first_suppressed, 1);
  // The counts arrive as an ordered sequence of pairs. Copying them to a map allows lookup by
  // name, and an absent group reads as 0 and fails the check; the order itself is tested on the
  // original through back().
  std::map<std::string, std::int64_t> counts(page.category_counts.begin(),
                                             page.category_counts.end());
  EXPECT_EQ(counts["Photos"], 1);
  EXPECT_EQ(counts["Documents"], 1);
  EXPECT_EQ(page.category_counts.back().first, "Internal");
}

TEST_F(UnifiedSearchPass, RowsShowTheFactsAsTheCatalogRecordsThem) {
  const auto clip = file("clip.mp4", "video/mp4");
  cat.add_meta(clip, {{"video_width", 1920},
                      {"video_height", 1080},
                      {"duration_secs", 61},
                      {"pdf_page_count", 2},
                      {"thumbnail_path", "/thumbs/1.jpg"}});
  cat.conn().execute(
      "UPDATE drives SET display_name = 'Archive', physical_location = 'Shelf 2', "
      "is_connected = 1");
  // Only the clip gets a preview record. The text file added below has none, so the comparison
  // loop covers both a filled and an absent preview status.
  cat.conn().execute(
      "INSERT INTO preview_state (file_id, state, engine, engine_version, error_category, "
      "error_message, attempted_at, retry_count) VALUES (?, 'failed', 'frame', 3, 'decode', "
      "'bad', '2026-01-01T00:00:00Z', 2)",
      {clip});
  const auto bare = file("notes.txt", "text/plain");
  cat.conn().commit();
  UnifiedSearchQuery query;
  query.request.query = "x";
  // The clip scores higher and therefore comes first; the checks on rows[0] after the loop depend
  // on this.
  const UnifiedPage page = run({{clip, 1.0}, {bare, 0.5}}, query);
  ASSERT_EQ(page.rows.size(), 2u);

  // Reads the same facts a second time, apart from the search pass, as the reference for what each
  // row shows.
  const auto facts = db::read_result_facts(cat.conn(), {clip, bare});
  for (const UnifiedRow& row : page.rows) {
    SCOPED_TRACE(row.filename);
    const Json shown = row.to_json(false);
    const Row record = server::to_json(facts.at(row.file_id));
    for (const char* key :
         {"mime_type", "size_bytes", "has_preview", "repo_display_name", "repo_root_path",
          "repo_location", "width", "height", "duration_secs", "page_count", "repository_status"}) {
      // Comparing the serialized text is stricter than comparing values: 61 and 61.0 would print
      // differently.
      EXPECT_EQ(shown[key].dump(), record[key].dump()) << key;
    }
    // A record without this key falls back to null, so the row has to show null as well.
    EXPECT_EQ(shown["preview_status"].dump(), record.value("preview_status", Json()).dump());
  }
  // The text comparison also fixes the key order, from engine first to state last.
  EXPECT_EQ(page.rows[0].to_json(false)["preview_status"].dump(),
            R"({"engine":"frame","engine_version":3,"error_category":"decode",)"
            R"("error_message":"bad","attempted_at":"2026-01-01T00:00:00Z","retry_count":2,)"
            R"("state":"failed"})");
  EXPECT_EQ(page.rows[0].repo_display_name, "Archive");
  EXPECT_EQ(page.rows[0].width, 1920);
}

// Takes the rows by value because the tiebreak reorders them in place; the const tables of the
// callers stay unchanged. Returning just the names keeps the expected orders short.
std::vector<std::string> names(std::vector<UnifiedRow> rows) {
  detail::availability_tiebreak(rows);
  std::vector<std::string> out;
  for (const UnifiedRow& row : rows) out.push_back(row.filename);
  return out;
}

// The default path lies outside any photo library, so such a row gets no score bias and ranks by
// its plain score and status.
UnifiedRow row(const char* name, double score, const char* status, const char* path = "/p") {
  UnifiedRow r;
  r.filename = name;
  r.path = path;
  r.score = score;
  r.repository_status = status;
  return r;
}

// Scores are compared after rounding to four decimals: 0.50001 and 0.50002 both become 0.5000, so
// status decides, while 0.5002 stays ahead of 0.5001 even when offline. Among equals the order is
// online, offline, missing, then any other status, and full ties keep their input order. The input
// need not be sorted: a 0.2 given first still moves behind a 0.9.
TEST(AvailabilityTiebreak, ReordersOnlyRunsOfEqualRoundedScores) {
  const struct {
    const char* title;
    std::vector<UnifiedRow> rows;
    std::vector<std::string> expected;
  } cases[] = {
      {"fifth decimal ties",
       {row("off", 0.50001, "OFFLINE"), row("on", 0.50002, "ONLINE")},
       {"on", "off"}},
      {"fourth decimal decides",
       {row("off", 0.5002, "OFFLINE"), row("on", 0.5001, "ONLINE")},
       {"off", "on"}},
      {"availability order",
       {row("m", 1, "MISSING"), row("on", 1, "ONLINE"), row("off", 1, "OFFLINE")},
       {"on", "off", "m"}},
      {"equal keep order", {row("a", 1, "ONLINE"), row("b", 1, "ONLINE")}, {"a", "b"}},
      {"zero score", {row("none", 0, "ONLINE"), row("some", 0.1, "MISSING")}, {"some", "none"}},
      {"score before availability",
       {row("low", 0.2, "ONLINE"), row("high", 0.9, "MISSING")},
       {"high", "low"}},
      {"unknown status after missing",
       {row("unknown", 1, ""), row("m", 1, "MISSING")},
       {"m", "unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(names(c.rows), c.expected);
  }
}

TEST(AvailabilityTiebreak, BiasLeadsAndDisplayedScoreBreaksItsTies) {
  // A library's derivative is nudged down by 0.3, its original up by 0.03.
  const std::vector<UnifiedRow> rows = {
      row("lib", 0.5, "ONLINE", "/L.photoslibrary/resources/derivatives/a.jpg"),
      row("plain", 0.4, "MISSING"),
      row("orig", 0.37, "MISSING", "/L.photoslibrary/originals/o.jpg"),
      row("single", 0.1, "ONLINE")};
  // "plain" and "orig" both reach 0.4 with the bias; the higher displayed score goes first.
  EXPECT_THAT(names(rows), ::testing::ElementsAre("plain", "orig", "lib", "single"));
  EXPECT_EQ(names({row("only", 1, "MISSING")}), std::vector<std::string>{"only"});
}

}  // namespace
}  // namespace lumatrove::search
