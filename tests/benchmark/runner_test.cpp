/*
 * Checks how a benchmark case becomes a search request and how the results are scored. The
 * scripted engine supplies a known order, the runner finds the best-ranked expected file and
 * compares its rank with the limit, and the engine's request log shows which options were asked
 * for. The suite test adds the printed lines and the conversion of outcomes into records for
 * storage.
 */
#include "lumatrove/benchmark/runner.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/benchmark/fake_engine.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::benchmark {
namespace {

using testing::make_case;
using testing::ScriptedEngine;

// Builds n names with the wanted one at pos, counted from 1 like the ranks; a pos outside 1 to n
// leaves it out.
std::vector<std::string> numbered(int n, const std::string& at, int pos) {
  std::vector<std::string> names;
  for (int i = 1; i <= n; ++i) names.push_back(i == pos ? at : "other" + std::to_string(i) + ".jpg");
  return names;
}

TEST(RunCase, AcceptableRankIsInclusiveAndUnfoundHasNothing) {
  lumatrove::testing::CatalogFixture catalog;
  ScriptedEngine engine;
  engine.answer("five", numbered(8, "want.jpg", 5));
  engine.answer("six", numbered(8, "want.jpg", 6));
  struct Row {
    const char* query;
    bool passed;
    std::optional<std::int64_t> rank;
  };
  // With a limit of 5, rank 5 passes and rank 6 fails, but the failing case still reports its
  // rank, file and score. Those are empty only when nothing matched.
  for (const Row& row : {Row{"five", true, 5}, Row{"six", false, 6}, Row{"none", false, {}}}) {
    SCOPED_TRACE(row.query);
    const CaseOutcome o =
        run_case(make_case("c", row.query, {{"want.jpg", 5}}), catalog.conn(), engine);
    EXPECT_EQ(o.passed, row.passed);
    EXPECT_EQ(o.best_rank, row.rank);
    EXPECT_EQ(o.best_match_file.has_value(), row.rank.has_value());
    EXPECT_EQ(o.best_match_score.has_value(), row.rank.has_value());
  }
}

TEST(RunCase, WindowWidensToTheLargestAcceptableRankAndModeSwitches) {
  lumatrove::testing::CatalogFixture catalog;
  ScriptedEngine engine;
  // A window of 3 could never show a match at the acceptable rank of 10, so the limit sent is the
  // larger of the two. The next case keeps its 50, as its own limit is only 2.
  run_case(make_case("c", "q", {{"a.jpg", 10}}), catalog.conn(), engine, 3);
  run_case(make_case("v", "q", {{"a.jpg", 2}}, "vision"), catalog.conn(), engine, 50);
  ASSERT_EQ(engine.requests.size(), 2u);
  EXPECT_EQ(engine.requests[0].limit, 10);
  EXPECT_FALSE(engine.requests[0].enable_vision);
  EXPECT_TRUE(engine.requests[0].enable_filename && engine.requests[0].enable_archive);
  EXPECT_EQ(engine.requests[1].limit, 50);
  EXPECT_TRUE(engine.requests[1].enable_vision);
  // Vision mode runs alone: the other sources are switched off, not merely joined by it.
  EXPECT_FALSE(engine.requests[1].enable_filename || engine.requests[1].enable_ocr ||
               engine.requests[1].enable_gps || engine.requests[1].enable_audio ||
               engine.requests[1].enable_archive);
  // The loader refuses hybrid as well, but cases built in code don't pass through it.
  EXPECT_THROW(build_search_request(make_case("h", "q", {{"a", 1}}, "hybrid"), 5), ValueError);
}

TEST(RunCase, TiesGoToTheEarlierEntryAndOnlyTheWinnerRankCounts) {
  lumatrove::testing::CatalogFixture catalog;
  ScriptedEngine engine;
  // Both expected entries match the second result and again the seventh.
  engine.answer("same", {"x.jpg", "trip/IMG_1.JPG", "y.jpg", "z.jpg", "w.jpg", "v.jpg",
                         "trip/IMG_1.JPG"});
  const CaseOutcome tie = run_case(
      make_case("t", "same", {{"IMG_1.JPG", 5}, {"trip/IMG_1.JPG", 5}}), catalog.conn(), engine);
  EXPECT_EQ(tie.best_rank, 2);  // the later match at 7 is ignored
  // The entries tie on rank 2, so the one listed first in the case is reported, even though the
  // other is more specific.
  EXPECT_EQ(tie.best_match_file, "IMG_1.JPG");

  engine.answer("ab", {"1.jpg", "2.jpg", "A.jpg", "4.jpg", "B.jpg"});
  const CaseOutcome o =
      run_case(make_case("ab", "ab", {{"A.jpg", 1}, {"B.jpg", 10}}), catalog.conn(), engine);
  EXPECT_EQ(o.best_rank, 3);
  EXPECT_FALSE(o.passed);  // B stands within its own limit, but A gave the best rank
}

// The same script is scored twice, so the difference in rank comes from the ranking mode alone.
TEST(RunCase, IntentAwareScoresThePreviewOrderClassicTheEngineOrder) {
  lumatrove::testing::CatalogFixture catalog;
  ScriptedEngine engine;
  const std::string query = "photo of a beach";
  engine.answer(query, {"a.pdf", "b.pdf", "c.pdf", "beach.jpg"},
                {"application/pdf", "application/pdf", "application/pdf", "image/jpeg"});
  const auto c = make_case("i", query, {{"beach.jpg", 1}});
  EXPECT_EQ(run_case(c, catalog.conn(), engine, 50, "classic").best_rank, 4);
  EXPECT_EQ(run_case(c, catalog.conn(), engine, 50, "intent_aware").best_rank, 1);
}

TEST(RunSuite, PrintsOneLinePerCaseAndCountsPasses) {
  lumatrove::testing::CatalogFixture catalog;
  ScriptedEngine engine;
  engine.answer("q1", {"a.jpg"});
  engine.answer("q2", {"x.jpg", "b.jpg"});
  BenchmarkSuite suite;
  suite.suite = "s";
  // The second case is found at rank 2 against a limit of 1, so only the first one passes.
  suite.cases = {make_case("c1", "q1", {{"a.jpg", 1}}), make_case("c2", "q2", {{"b.jpg", 1}}),
                 make_case("c3", "q3", {{"c.jpg", 3}, {"d.jpg", 20}})};
  std::ostringstream out;
  const SuiteRunResult result = run_suite_with(suite, catalog.conn(), engine, 50, "classic", &out);
  EXPECT_EQ(result.total_cases(), 3);
  EXPECT_EQ(result.passed_cases(), 1);
  // A failed case still shows the rank it reached; "not found" is for no match at all.
  EXPECT_EQ(out.str(),
            "  [PASS] c1: \"q1\" -> rank 1\n  [FAIL] c2: \"q2\" -> rank 2\n"
            "  [FAIL] c3: \"q3\" -> rank not found\n");
  const auto records = outcomes_to_records(result.outcomes);
  ASSERT_EQ(records.size(), 3u);
  // With several entries the record keeps the largest limit, 20 here, not the first.
  EXPECT_EQ(records[2].acceptable_rank, 20);
  EXPECT_EQ(records[1].best_rank, 2);
}

}  // namespace
}  // namespace lumatrove::benchmark
