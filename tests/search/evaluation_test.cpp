// Tests of search evaluation: metrics, contribution reports, weight sweeps and the calibration
// comparison.
#include "lumatrove/search/evaluation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/search_stubs.h"

namespace lumatrove::search {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using lumatrove::testing::StubProvider;
using Queries = std::vector<std::string>;

// Twelve files ranked f1..f12 by one filename provider for every query.
class EvaluationTest : public ::testing::Test {
 protected:
  // Scores fall from 0.95 for f1 to 0.40 for f12, with no ties and none at zero, so the rank of a
  // file equals its number. Twelve files leave two beyond the tenth place. ids is filled in the
  // same order: ids[0] is f1.
  EvaluationTest() {
    FileScores scores;
    for (int i = 1; i <= 12; ++i) {
      FileSpec spec;
      spec.path = path(i);
      spec.status = "extracted";
      ids.push_back(cat.add_file(spec));
      scores.insert_or_assign(ids.back(), 1.0 - 0.05 * i);
    }
    // The test keeps its own pointer to the provider that the engine uses, so it can switch on
    // failures and read the call count after the engine is built.
    ranked = std::make_shared<StubProvider>("filename", scores);
    engine =
        std::make_unique<SearchFusionEngine>(std::vector<std::shared_ptr<SearchProvider>>{ranked});
  }
  // Gives the catalog path for a 1-based rank. The ground truth names files by path, so labels and
  // catalog entries must both come from here to match.
  static std::string path(int rank) { return "/vol/default/f" + std::to_string(rank) + ".jpg"; }

  CatalogFixture cat;
  std::vector<std::int64_t> ids;
  std::shared_ptr<StubProvider> ranked;
  std::unique_ptr<SearchFusionEngine> engine;
};

// Precision divides by the fixed cutoff, not by the number of relevant files. With f1 and f3
// relevant, P@5 is 2/5 and P@10 is 2/10, while MRR looks at the first hit alone and gives 1.0. A
// first hit at rank 11 counts as none, so its MRR is 0 and not 1/11.
TEST_F(EvaluationTest, MetricsFollowTheRankOfTheFirstRelevantFile) {
  struct Case {
    const char* label;
    std::vector<std::string> relevant;
    double p1, p5, p10, mrr;
  };
  const std::vector<Case> cases = {
      {"second", {path(2)}, 0.0, 0.2, 0.1, 0.5},
      {"first and third", {path(1), path(3)}, 1.0, 0.4, 0.2, 1.0},
      {"rank 11 adds nothing", {path(11)}, 0.0, 0.0, 0.0, 0.0},
      {"seventh", {path(7)}, 0.0, 0.0, 0.1, 1.0 / 7},
      {"not in the catalog", {"/elsewhere/x.jpg"}, 0.0, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Ground truth maps a query to its relevant paths. A new evaluator per case keeps the labels
    // of one case out of the next.
    SearchEvaluator evaluator(*engine, {{"dog", c.relevant}});
    const auto m = evaluator.evaluate(cat.conn(), Queries{"dog"});
    EXPECT_DOUBLE_EQ(m.precision_at_1, c.p1);
    EXPECT_DOUBLE_EQ(m.precision_at_5, c.p5);
    EXPECT_DOUBLE_EQ(m.precision_at_10, c.p10);
    EXPECT_DOUBLE_EQ(m.mrr, c.mrr);
    EXPECT_EQ(m.queries_evaluated, 1);
    // This counts queries that returned anything at all, relevant or not, so it is 1 even in the
    // cases where all metrics are 0.
    EXPECT_EQ(m.queries_with_results, 1);
  }
}

// A query is scored when it is in the list and has at least one relevant path. "empty" has a label
// without paths and is skipped like "unlabelled"; "outside the list" has a path but was not asked
// for.
TEST_F(EvaluationTest, OnlyLabelledQueriesOfTheListAreScoredAndAveraged) {
  SearchEvaluator evaluator(
      *engine,
      {{"dog", {path(1)}}, {"cat", {path(2)}}, {"empty", {}}, {"outside the list", {path(1)}}});
  const auto m = evaluator.evaluate(cat.conn(), Queries{"dog", "cat", "empty", "unlabelled"});
  EXPECT_EQ(m.queries_evaluated, 2);
  // dog hits at rank 1 and cat at rank 2, so P@1 averages (1 + 0) / 2 = 0.5 and MRR averages (1 +
  // 0.5) / 2 = 0.75.
  EXPECT_DOUBLE_EQ(m.precision_at_1, 0.5);
  EXPECT_DOUBLE_EQ(m.mrr, 0.75);
  EXPECT_EQ(ranked->calls, 2);  // unlabelled queries are not even searched
  // Ten slots per query, every one filled by the filename source.
  ASSERT_EQ(m.source_contribution.size(), 1u);
  EXPECT_DOUBLE_EQ(m.source_contribution.at("filename"), 1.0);

  // With nothing to score, the averages must stay 0 instead of dividing by a zero query count, and
  // the contribution map stays empty.
  const auto none = evaluator.evaluate(cat.conn(), Queries{"unlabelled", "empty"});
  EXPECT_EQ(none.queries_evaluated, 0);
  EXPECT_DOUBLE_EQ(none.mrr, 0.0);
  EXPECT_TRUE(none.source_contribution.empty());
  // An empty list means no queries. It differs from leaving the argument out, which selects the
  // built-in corpus.
  EXPECT_EQ(evaluator.evaluate(cat.conn(), Queries{}).queries_evaluated, 0);
}

// Pins the size and both ends of the corpus, then runs without a list. Two corpus words have
// labels: backup has its file at rank 1 and tokyo at rank 4, which gives (1 + 1/4) / 2 = 0.625.
TEST_F(EvaluationTest, NoQueryListMeansTheCorpus) {
  ASSERT_EQ(kEvaluationCorpus.size(), 50u);
  EXPECT_STREQ(kEvaluationCorpus.front(), "coffee");
  EXPECT_STREQ(kEvaluationCorpus.back(), "backup");
  SearchEvaluator evaluator(*engine, {{"backup", {path(1)}}, {"tokyo", {path(4)}}});
  const auto m = evaluator.evaluate(cat.conn());
  EXPECT_EQ(m.queries_evaluated, 2);
  EXPECT_DOUBLE_EQ(m.mrr, (1.0 + 0.25) / 2);
}

// A failed search still counts as evaluated, so it pulls the averages down instead of vanishing
// from them.
TEST_F(EvaluationTest, FailingEngineCountsAsNoResults) {
  ranked->throws = true;  // the engine absorbs it; a throwing engine is absorbed the same way
  SearchEvaluator evaluator(*engine, {{"dog", {path(1)}}});
  const auto m = evaluator.evaluate(cat.conn(), Queries{"dog"});
  EXPECT_EQ(m.queries_evaluated, 1);
  EXPECT_EQ(m.queries_with_results, 0);
  EXPECT_DOUBLE_EQ(m.mrr, 0.0);
}

// The report needs no labels, hence the empty ground truth. Two queries with a top 4 give 8
// places. filename has a share in all 8 and ocr in f1 alone, once per query: 2/8 = 0.25. A result
// can credit several sources, so the fractions may add up to more than 1.
TEST_F(EvaluationTest, ContributionReportCountsEveryQueryOfTheList) {
  // The extra score goes to f1, which already leads on filename, so it stays inside the top 4.
  auto ocr = std::make_shared<StubProvider>("ocr", FileScores{{ids[0], 1.0}});
  SearchFusionEngine two({ranked, ocr});
  SearchEvaluator evaluator(two, {}, 4);
  const auto report = evaluator.source_contribution_report(cat.conn(), Queries{"a", "b"});
  EXPECT_EQ(report.top_k, 4);
  EXPECT_EQ(report.total_queries, 2);
  EXPECT_EQ(report.contribution_counts.at("filename"), 8);
  EXPECT_EQ(report.contribution_counts.at("ocr"), 2);
  EXPECT_DOUBLE_EQ(report.contribution_fractions.at("ocr"), 0.25);
  EXPECT_EQ(report.summary(),
            "Provider contribution to top-4 results:\n"
            "  filename    : 100.0%\n"
            "  ocr         : 25.0%");
}

// Fixes the exact layouts. Metrics have three decimals, so 2/3 prints as 0.667, and shares are
// percentages with one decimal. The exact comparison comes before any source is added and so shows
// that the contribution section is left out while the map is empty.
TEST(EvaluationTextTest, SummaryAndOneLineForms) {
  EvaluationMetrics m;
  m.precision_at_1 = 0.5;
  m.precision_at_5 = 0.2;
  m.precision_at_10 = 0.15;
  m.mrr = 2.0 / 3;
  m.queries_evaluated = 4;
  m.queries_with_results = 3;
  EXPECT_EQ(m.summary(),
            "P@1:  0.500\nP@5:  0.200\nP@10: 0.150\nMRR:  0.667\n"
            "Queries evaluated: 4\nQueries with results: 3");
  // ocr is inserted first but printed second, so the text does not follow the order of insertion.
  m.source_contribution.insert_or_assign("ocr", 0.25);
  m.source_contribution.insert_or_assign("filename", 0.875);
  EXPECT_THAT(m.summary(), ::testing::EndsWith("Queries with results: 3\n\n"
                                               "Source contribution (top-10):\n"
                                               "  filename  : 87.5%\n"
                                               "  ocr       : 25.0%"));
  CalibrationComparisonResult row{"rrf", m};
  // The strategy name is padded to 12 characters, which lines up the columns when several rows are
  // printed.
  EXPECT_EQ(row.one_line(), "rrf         P@1=0.500  P@5=0.200  P@10=0.150  MRR=0.667");
}

// Two providers over files A and B, with B the relevant one: B wins while the filename weight
// stays low (0.3 x 0.5 + ocr 0.3 x 1.0 > 0.3 x 1.0), and loses at 1.5.
class SweepTest : public ::testing::Test {
 protected:
  // The providers disagree: filename prefers A by 1.0 to 0.5, and ocr knows B alone. B leads when
  // half the filename weight is less than the ocr weight.
  SweepTest() {
    a = add("/vol/default/a.jpg");
    b = add("/vol/default/b.jpg");
    filename = std::make_shared<StubProvider>("filename", FileScores{{a, 1.0}, {b, 0.5}});
    ocr = std::make_shared<StubProvider>("ocr", FileScores{{b, 1.0}});
  }
  std::int64_t add(const std::string& p) {
    FileSpec spec;
    spec.path = p;
    spec.status = "extracted";
    return cat.add_file(spec);
  }
  std::vector<std::shared_ptr<SearchProvider>> providers() const { return {filename, ocr}; }
  GroundTruth truth() const { return {{"invoice", {"/vol/default/b.jpg"}}}; }

  CatalogFixture cat;
  std::int64_t a = 0, b = 0;
  std::shared_ptr<StubProvider> filename, ocr;
};

// The metric name is checked in the constructor, so a misspelt one fails before a search is run.
// The second construction differs only in the name, which shows that the other arguments are not
// the cause.
TEST_F(SweepTest, UnknownRankMetricIsRejected) {
  try {
    WeightSweeper(providers(), truth(), {}, "ndcg");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown rank_by metric: 'ndcg'");
  }
  EXPECT_NO_THROW(WeightSweeper(providers(), truth(), {}, "precision_at_10"));
}

// Six weights with four values each give 4^6 = 4096 grid points. The test reads the grid order
// from the first 100 results, which works because ties are kept in that order.
TEST_F(SweepTest, DefaultGridStartsAtTheLowestWeightsWithArchiveFastest) {
  WeightSweeper sweeper(providers(), truth());
  EXPECT_EQ(sweeper.sweep_values(), (std::vector<double>{0.3, 0.6, 1.0, 1.5}));
  const auto one = sweeper.sweep(cat.conn(), Queries{"invoice"}, 1);
  ASSERT_EQ(one.size(), 1u);
  // The third argument of sweep limits how many results are kept. The single one left here is the
  // first grid point, with all weights at the lowest value.
  for (const auto& [field, weight] : one[0].weights_dict()) {
    SCOPED_TRACE(field);
    EXPECT_DOUBLE_EQ(weight, 0.3);
  }
  // Every kept result scores the same MRR here (filename stays 0.3), so grid order shows.
  const auto first = sweeper.sweep(cat.conn(), Queries{"invoice"}, 100);
  ASSERT_EQ(first.size(), 100u);
  // The index reads like a base-4 number with archive as the last digit: 1 moves archive to 0.6,
  // while 4 moves vision and resets archive. 99 = 1 x 64 + 2 x 16 + 0 x 4 + 3, so gps stands at
  // its second value, 0.6, and filename and ocr have not moved yet.
  EXPECT_DOUBLE_EQ(first[1].weights.archive, 0.6);
  EXPECT_DOUBLE_EQ(first[4].weights.vision, 0.6);
  EXPECT_DOUBLE_EQ(first[4].weights.archive, 0.3);
  EXPECT_DOUBLE_EQ(first[99].weights.gps, 0.6);
  EXPECT_DOUBLE_EQ(first[99].weights.filename, 0.3);
  EXPECT_DOUBLE_EQ(first[99].weights.ocr, 0.3);
  EXPECT_DOUBLE_EQ(first[99].rank_metric, 1.0);
}

// Ranks by P@1 over a two-value grid. With filename and ocr both at 0.3, B wins by 0.45 to 0.30.
// With filename 1.5 and ocr 0.3, B has 0.75 + 0.3 = 1.05 against 1.5 and loses.
TEST_F(SweepTest, ResultsAreRankedByTheChosenMetric) {
  WeightSweeper sweeper(providers(), truth(), {0.3, 1.5}, "precision_at_1");
  const auto results = sweeper.sweep(cat.conn(), std::nullopt, 1000);
  // Only "invoice" of the corpus is labelled; the full 2^6 grid is tried.
  ASSERT_EQ(results.size(), 64u);
  EXPECT_DOUBLE_EQ(results.front().rank_metric, 1.0);
  EXPECT_DOUBLE_EQ(results.front().weights.filename, 0.3);
  EXPECT_DOUBLE_EQ(results.back().rank_metric, 0.0);
  EXPECT_DOUBLE_EQ(results.back().weights.filename, 1.5);
  // A losing point still has B in second place, so its MRR is 0.5 although the metric used for
  // ranking is 0.
  EXPECT_DOUBLE_EQ(results.back().metrics.mrr, 0.5);
  // Ties keep grid order: the very last grid point is the last of the losers.
  EXPECT_DOUBLE_EQ(results.back().weights.archive, 1.5);
  // best_weights takes the head of the ranked list. The first grid point has the lowest weights
  // and ties keep grid order, so both values are 0.3.
  const auto best = sweeper.best_weights(cat.conn(), Queries{}, 1000);
  ASSERT_TRUE(best);
  EXPECT_DOUBLE_EQ(best->filename, 0.3);
  EXPECT_DOUBLE_EQ(best->ocr, 0.3);
  // With a limit of 0 no result is kept, and the answer is an empty optional rather than default
  // weights.
  EXPECT_FALSE(sweeper.best_weights(cat.conn(), Queries{"invoice"}, 0));
}

// Runs the four strategies on the same queries and sorts them by MRR. The first half shows the
// order on a full tie, the second how a better score moves one strategy to the front.
TEST_F(SweepTest, ComparisonListsEveryStrategyBestMrrFirst) {
  // Nothing relevant can be found: all four score 0 and keep their fixed order.
  const auto tied =
      compare_calibrations(providers(), SearchWeights{}, {{"invoice", {"/nowhere.jpg"}}},
                           cat.conn(), Queries{"invoice"});
  std::vector<std::string> names;
  for (const auto& r : tied) names.push_back(r.strategy_name);
  EXPECT_EQ(names, (Queries{"baseline", "zscore", "rrf", "borda"}));

  // With ocr at 0.3 the baseline, z-score and Borda put A first (MRR 0.5); reciprocal ranks
  // give B 1/62 + 0.3/61 against A's 1/61 and rank it first.
  SearchWeights weights;
  // Lowering ocr from its default makes the strategies disagree. In the baseline A has 1.0 and B
  // has 0.5 + 0.3 = 0.8. Reciprocal ranks drop the size of the score gap, so B gets about 0.0210
  // and A about 0.0164.
  weights.ocr = 0.3;
  const auto ranked =
      compare_calibrations(providers(), weights, truth(), cat.conn(), Queries{"invoice"});
  // names still holds the four entries of the tied run and must be emptied before it is filled
  // again.
  names.clear();
  for (const auto& r : ranked) names.push_back(r.strategy_name);
  // rrf moves ahead, and the three strategies tied at 0.5 stay in their fixed order behind it.
  EXPECT_EQ(names, (Queries{"rrf", "baseline", "zscore", "borda"}));
  EXPECT_DOUBLE_EQ(ranked[0].metrics.mrr, 1.0);
  EXPECT_DOUBLE_EQ(ranked[1].metrics.mrr, 0.5);
  EXPECT_DOUBLE_EQ(ranked[3].metrics.mrr, 0.5);
}

}  // namespace
}  // namespace lumatrove::search
