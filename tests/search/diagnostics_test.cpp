// Tests of the search diagnostics: separate provider scores, terminal texts and rank analysis.
#include "lumatrove/search/diagnostics.h"

#include <gtest/gtest.h>

#include "lumatrove/search/tokens.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/search_stubs.h"

namespace lumatrove::search {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using lumatrove::testing::StubProvider;
using lumatrove::testing::StubVision;
using Tokens = std::vector<std::string>;

// Builds the horizontal line as a string because U+2500 takes three bytes in UTF-8 and so does not
// fit in one char. The size() of the result counts bytes: rule(56) holds 168 and rule(60) holds
// 180.
std::string rule(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u2500";
  return s;
}

// Sets up two files that match "sunset" in different ways. One has the word in its file name. The
// other has it in its folder and in its extracted text, so the fused order depends on the provider
// weights and not on a single score.
class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() {
    sunset = file("/vol/default/trips/beach-sunset.jpg");
    beach = file("/vol/default/sunset/beach.jpg");
    // The same text goes into the metadata and into the full-text entry through separate calls.
    // Keep both strings equal, as the tests expect an ocr score as well as term details for the
    // extracted_text field.
    cat.add_meta(beach, {{"extracted_text", "sunset water view"}});
    cat.add_fts(beach, "sunset water view");
    // The engine is built last because the vision stub is keyed by the id stored in sunset, which
    // is 0 until file() has run.
    engine = build_default_engine(
        std::make_shared<StubVision>(FileScores{{sunset, 1.0}}, FileScores{{sunset, 0.4}}));
  }
  // Adds a catalog entry with status "extracted" and returns its id. No file is written here; a
  // path and a status are enough for these tests.
  std::int64_t file(const std::string& path) {
    FileSpec spec;
    spec.path = path;
    spec.status = "extracted";
    return cat.add_file(spec);
  }

  CatalogFixture cat;
  std::int64_t sunset = 0;
  std::int64_t beach = 0;
  std::unique_ptr<SearchFusionEngine> engine;
};

// A blank query still produces the full header: the query is echoed with its two spaces, and the
// weights line appears between two rules of 56. That line also shows the default weights which the
// scores expected further down rely on.
TEST_F(DiagnosticsTest, BlankQueryGivesAWellFormedEmptyReport) {
  SearchDiagnostics diagnostics(*engine);
  const auto report = diagnostics.run(cat.conn(), "  ");
  EXPECT_TRUE(report.providers_active.empty());
  EXPECT_TRUE(report.results.empty());
  EXPECT_EQ(report.format_terminal(),
            "Query: \"  \"\n" + rule(56) +
                "\nWeights: filename=1.0  ocr=0.9  gps=0.7  audio=0.6  vision=0.5  archive=0.4\n" +
                rule(56) + "\nNo results.");
}

// Builds 101 distinct terms: "sunset" and w0 to w99. The text is 6 + 10 x 3 + 90 x 4 = 396
// characters long, below the 1024 limit, so it is the term limit that cuts it: 101 - 64 = 37
// dropped.
TEST_F(DiagnosticsTest, AQueryBeyondTheBoundsIsCutAndTheReportSaysSo) {
  std::string query = "sunset";
  for (int i = 0; i < 100; ++i) query += " w" + std::to_string(i);
  SearchDiagnostics diagnostics(*engine);
  const auto report = diagnostics.run(cat.conn(), query);
  EXPECT_TRUE(report.query_cut);
  EXPECT_EQ(report.dropped_terms, 101u - kMaxQueryTerms);
  // report.query holds the shortened query, not the input, so tokenizing it again gives exactly
  // the permitted number of terms.
  EXPECT_EQ(tokenize(report.query).size(), kMaxQueryTerms);
  EXPECT_NE(report.format_terminal().find("Query cut to 64 distinct terms and 1024 characters: 37 "
                                          "distinct terms dropped"),
            std::string::npos);
  // "sunset" comes first in the query and survives the cut. None of the w terms occurs in the two
  // files, so a result here depends on that word.
  EXPECT_FALSE(report.results.empty());
}

// Checks scores per provider beside the fused order. The weighted sums are 0.5 x 1.0 + 1.0 x 0.9 =
// 1.4 for beach and 1.0 for sunset, yet the printed final score is 1.00, so it can't be read as
// the plain sum.
TEST_F(DiagnosticsTest, SeparateScoresCoverEveryProviderAndMatchTheFusedSources) {
  SearchDiagnostics diagnostics(*engine);
  const auto report = diagnostics.run(cat.conn(), "sunset");
  // The order is part of the check, with vision last. Vision is listed even though this run did
  // not ask for it.
  EXPECT_EQ(report.providers_active,
            (Tokens{"filename", "ocr", "gps", "audio", "archive", "vision"}));
  ASSERT_EQ(report.results.size(), 2u);
  const auto& first = report.results[0];
  EXPECT_EQ(first.file_id, beach);  // filename 0.5 + ocr 1.0 x 0.9 beats filename 1.0 alone
  // Providers that found nothing are present with 0.0 rather than left out, which is what lets the
  // later at("vision") calls work. matched_sources below keeps just the two with a score above
  // zero.
  EXPECT_EQ(first.provider_scores, (SourceScores{{"filename", 0.5},
                                                 {"ocr", 1.0},
                                                 {"gps", 0.0},
                                                 {"audio", 0.0},
                                                 {"archive", 0.0},
                                                 {"vision", 0.0}}));
  EXPECT_EQ(first.matched_sources, (Tokens{"filename", "ocr"}));
  // Vision is off by default, so it scores nothing even for the file it would have found.
  EXPECT_DOUBLE_EQ(report.results[1].provider_scores.at("vision"), 0.0);
  // The status belongs to the engine, not to the report, so it is read here before the run with
  // vision further down.
  EXPECT_EQ(engine->last_vision_status()["skip_reason"], "not_requested");

  const std::string text = report.format_terminal();
  // Score cells are padded to 22 characters and joined by three spaces, three to a row. The blanks
  // at the end of a row come from that padding and are part of the expected text.
  EXPECT_NE(
      text.find("1. beach.jpg\n"
                "   filename score: 0.50     ocr score: 1.00          gps score: 0.00       \n"
                "   audio score: 0.00        archive score: 0.00      vision score: 0.00    \n"
                "   final score: 1.00\n\n2. beach-sunset.jpg"),
      std::string::npos)
      << text;

  const auto with_vision = diagnostics.run(cat.conn(), "sunset", 10, true);
  // Vision changes the order: sunset now has 1.0 + 0.5 x 1.0 = 1.5 against 1.4 for beach. The
  // first result is therefore the other file, the one with a vision score in the stub.
  EXPECT_DOUBLE_EQ(with_vision.results[0].provider_scores.at("vision"), 1.0);
  EXPECT_EQ(diagnostics.run(cat.conn(), "sunset", 1).results.size(), 1u);
}

// Covers both forms of the text. The one-word query yields no term details, so the explainer falls
// back to raw provider scores. The two-word query yields a block per provider with matched and
// missing terms.
TEST_F(DiagnosticsTest, ExplainResultShowsRawScoresOrTermDetails) {
  SearchDiagnostics diagnostics(*engine);
  const auto one_word = diagnostics.run(cat.conn(), "sunset");
  TermMatchExplainer single("sunset");
  // The last line says 0/1 although two providers scored, because coverage is counted from the
  // term details and these are empty here.
  EXPECT_EQ(single.explain_result(one_word.results[0]),
            "beach.jpg  [score=1.000, boost=1.00]\n"
            "  filename: 0.500\n  ocr: 1.000\n  gps: 0.000\n  audio: 0.000\n  archive: 0.000\n"
            "  vision: 0.000\n"
            "  OVERALL: 0/1 terms matched (0% coverage)");

  const auto two_words = diagnostics.run(cat.conn(), "sunset water");
  TermMatchExplainer pair("sunset water");
  ASSERT_FALSE(two_words.results.empty());
  EXPECT_EQ(two_words.results[0].file_id, beach);
  // The field shown is [folder] because "sunset" stands in the directory and not in "beach.jpg".
  // The filename block covers 1 of 2 terms, but the overall line joins all blocks: ocr adds
  // "water", which makes 2/2.
  EXPECT_EQ(pair.explain_result(two_words.results[0]),
            "beach.jpg  [score=1.000, boost=1.00]\n"
            "  [filename] [folder]\n"
            "    \u2713 matched : sunset\n"
            "    \u2717 missing : water\n"
            "    coverage: 50%\n"
            "  [ocr] [extracted_text]\n"
            "    \u2713 matched : sunset, water\n"
            "    \u2295 phrases : \"sunset water\"\n"
            "    coverage: 100%\n"
            "  OVERALL: 2/2 terms matched (100% coverage)");
  const auto report_text = pair.explain_report(two_words);
  // Compares the header up to the end of the first 60-wide rule. find() and size() both count
  // bytes, so the cut falls right after the last line character. If the rule were missing, the sum
  // would wrap round to a short prefix and the comparison would fail.
  EXPECT_EQ(report_text.substr(0, report_text.find(rule(60)) + rule(60).size()),
            "Debug query: \"sunset water\"\nTokens : ['sunset', 'water']\n"
            "Phrases: ['sunset water']\n" +
                rule(60));
  EXPECT_NE(report_text.find("\n\n1. beach.jpg  [score="), std::string::npos);
}

// Uses a hand-built result, so the counting is tested without an engine. Each detail misses a term
// that the other one matched: zeta and yak are found once each, and alpha is missing from both.
TEST(TermMatchExplainer, AbsentTermsAreThoseNoDetailMatched) {
  DiagnosticResult r;
  r.filename = "x.pdf";
  r.final_score = 0.5;
  // The boost differs from the expected 50% on purpose of the check: the percentage comes from 2
  // matched terms out of 4, not from this field.
  r.coverage_boost = 0.35;
  TermMatchDetail a;
  a.provider = "ocr";
  a.match_field = "extracted_text";
  a.matched_terms = {"zeta"};
  a.missing_terms = {"yak", "alpha"};
  // The copy keeps the match field "extracted_text"; provider and both term lists are replaced
  // below.
  TermMatchDetail b = a;
  b.provider = "gps";
  b.matched_terms = {"yak"};
  b.missing_terms = {"zeta", "alpha"};
  r.term_details = {a, b};
  // beta appears in no detail, yet it counts towards the 4, so the total comes from the query
  // given to the explainer.
  const auto text = TermMatchExplainer("zeta yak alpha beta").explain_result(r);
  EXPECT_NE(text.find("  OVERALL: 2/4 terms matched (50% coverage)\n  ABSENT  : alpha"),
            std::string::npos)
      << text;
}

// Looks for a target among three results with equal scores. Rank is the position in
// report.results, counted from 1. The boost is never set here, so the printed 1.000 is the default
// of DiagnosticResult.
TEST(TermMatchExplainer, RankAnalysisFindsByNameOrPathSuffix) {
  DiagnosticsReport report;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    DiagnosticResult r;
    r.filename = name;
    r.path = std::string("/photos/2024/") + name;
    r.final_score = 0.5;
    r.matched_sources = {"filename", "ocr"};
    report.results.push_back(r);
  }
  TermMatchExplainer explainer("x");
  EXPECT_EQ(explainer.rank_analysis(report, "a.jpg"),
            "Target 'a.jpg' ranked #1\n  score=0.5000  boost=1.000\n  sources: filename, ocr");
  // "2024/b.jpg" is not a file name, so it matches as the end of "/photos/2024/b.jpg". As it is
  // second, the text also lists the file above it; the first-ranked target has no such section.
  EXPECT_EQ(explainer.rank_analysis(report, "2024/b.jpg"),
            "Target '2024/b.jpg' ranked #2\n  score=0.5000  boost=1.000\n  sources: filename, ocr\n"
            "\nFiles ranked above it:\n"
            "  #1: a.jpg  score=0.5000  boost=1.000  sources=['filename', 'ocr']");
  // The 3 in "top-3" is the number of results in the report. Unlike the two texts for a found
  // target, this one ends with a line break.
  EXPECT_EQ(explainer.rank_analysis(report, "zz.jpg"),
            "'zz.jpg' was NOT found in the top-3 results.\nPossible causes:\n"
            "  \u2022 No provider matched any query terms for this file.\n"
            "  \u2022 The file lacks extracted text, insight_text, or FTS index entry.\n"
            "  \u2022 Vision embeddings not generated for this file.\n");
}

}  // namespace
}  // namespace lumatrove::search
