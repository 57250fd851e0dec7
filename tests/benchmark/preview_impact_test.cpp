/*
 * Checks how a preview ordering, which takes the kind of file a query asks for into account, would
 * move the expected result compared with the engine's order. Scripted results go through the
 * evaluation of a single case or a whole suite, and the outcome is read from the case fields and
 * the summary. One summary is computed from cases filled in by hand, so its arithmetic is tested
 * without any search.
 */
#include "lumatrove/benchmark/preview_impact.h"

#include <gtest/gtest.h>

#include "tests/benchmark/fake_engine.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::benchmark {
namespace {

using testing::make_case;
using testing::ScriptedEngine;

// Takes the id, score and type directly, which the engine's name-based script would otherwise
// choose itself.
search::SearchResult result(std::int64_t id, const std::string& name, double score,
                            const std::string& mime) {
  search::SearchResult r;
  r.file_id = id;
  r.filename = name;
  r.path = "/x/" + name;
  r.score = score;
  r.mime_type = mime;
  return r;
}

TEST(PreviewImpact, ImageIntentLiftsTheImageAboveDocuments) {
  lumatrove::testing::CatalogFixture catalog;
  ScriptedEngine engine;
  const std::string query = "photo of a beach";
  // The image has the lowest score and starts third, so reaching rank 1 takes more than the
  // engine's scores.
  engine.answer_results(query, {result(1, "a.pdf", 1.0, "application/pdf"),
                                result(2, "b.pdf", 0.9, "application/pdf"),
                                result(3, "beach.jpg", 0.8, "image/jpeg")});
  const CasePreviewImpact c = evaluate_case_preview_impact(
      make_case("c", query, {{"beach.jpg", 3}}), catalog.conn(), engine);
  EXPECT_EQ(c.modality_hint, "images");
  EXPECT_EQ(c.actual_rank, 3);
  EXPECT_EQ(c.preview_rank, 1);
  // Actual minus preview, 3 - 1, so a positive number is a move up.
  EXPECT_EQ(c.rank_delta, 2);
  EXPECT_EQ(c.impact, "improved");
  EXPECT_EQ(c.matched_file_id, 3);
}

TEST(PreviewImpact, UnfoundCasesAreUnavailableAndSummaryCountsTopK) {
  lumatrove::testing::CatalogFixture catalog;
  ScriptedEngine engine;
  BenchmarkSuite suite;
  suite.suite = "s";
  // Neither name can be found, as the query has no script.
  suite.cases = {make_case("lost", "nothing here", {{"first.jpg", 2}, {"second.jpg", 9}})};
  const SuitePreviewImpact report = evaluate_suite_preview_impact(suite, catalog.conn(), &engine);
  ASSERT_EQ(report.cases.size(), 1u);
  const auto& c = report.cases[0];
  EXPECT_EQ(c.impact, "unavailable");
  // The first entry supplies the name shown, but the acceptable rank is the largest of them all, 9
  // rather than 2.
  EXPECT_EQ(c.expected_file, "first.jpg");
  EXPECT_EQ(c.acceptable_rank, 9);
  EXPECT_EQ(c.adjustment_reason, "expected result not found in search window");
  EXPECT_FALSE(c.diagnostic_boost);
  const auto s = report.summary();
  EXPECT_EQ(s.unavailable, 1);
  EXPECT_FALSE(s.average_actual_rank);
  EXPECT_EQ(s.verdict, "neutral");

  SuitePreviewImpact churn;
  // Rank 5 is still inside, so 7 to 4 enters and 5 to 6 leaves.
  churn.top_k = 5;
  CasePreviewImpact up, down;
  up.impact = "improved";
  up.actual_rank = 7;
  up.preview_rank = 4;
  up.rank_delta = 3;
  down.impact = "worsened";
  down.actual_rank = 5;
  down.preview_rank = 6;
  down.rank_delta = -1;
  churn.cases = {up, down};
  const auto t = churn.summary();
  EXPECT_EQ(t.entered_top_k, 1);
  EXPECT_EQ(t.left_top_k, 1);
  EXPECT_EQ(t.average_actual_rank, 6.0);
  // One case moves each way, but the gain of 3 outweighs the loss of 1.
  EXPECT_EQ(t.verdict, "improves");
}

}  // namespace
}  // namespace lumatrove::benchmark
