/*
 * Checks the report that sets one ranking mode against another, and the comparison run that
 * supplies its ranks. Most tests build a comparison by hand from pairs of ranks, turn it into a
 * report and read the per-case deltas, the summary, the sort orders and the CSV text. The last
 * test goes the whole way instead, running a suite against a scripted engine and passing one
 * result on to the report.
 */
#include "lumatrove/benchmark/mode_report.h"

#include <gtest/gtest.h>

#include "tests/benchmark/fake_engine.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::benchmark {
namespace {

using testing::make_case;
using testing::ScriptedEngine;

// A comparison of "classic" against "intent_aware" with the given rank pairs per case.
struct Fixture {
  BenchmarkSuite suite;
  ModeComparison comparison;
};

// Turns each pair into one case, baseline rank first and candidate rank second, with an empty rank
// meaning not found.
Fixture with_ranks(const std::vector<std::pair<std::optional<std::int64_t>,
                                               std::optional<std::int64_t>>>& ranks) {
  Fixture f;
  f.suite.suite = "s";
  f.comparison.baseline_mode = "classic";
  // The baseline comes first. A report built without naming a candidate ends up with the other
  // mode, intent_aware.
  f.comparison.stats = {ModeStat{"classic"}, ModeStat{"intent_aware"}};
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    // The same id goes into the suite and the rank map, since it is what ties a case to its ranks.
    const std::string id = "c" + std::to_string(i + 1);
    f.suite.cases.push_back(make_case(id, "q" + std::to_string(i + 1), {{"f", 5}}));
    search::OrderedMap<std::string, std::optional<std::int64_t>> m;
    m.insert_or_assign("classic", ranks[i].first);
    m.insert_or_assign("intent_aware", ranks[i].second);
    f.comparison.per_case_ranks.insert_or_assign(id, m);
  }
  return f;
}

// Covers one case of each classification with a top-k of 3.
TEST(ModeReport, ClassifiesDeltasAndTopKChurn) {
  // The delta is baseline minus candidate, so 4 to 1 gives 3 and a positive number is a gain. With
  // a top-k of 3, the first case enters, the second leaves at rank 5, the third stays at 3, and
  // the last has no candidate rank to compare.
  const Fixture f = with_ranks({{4, 1}, {2, 5}, {3, 3}, {7, std::nullopt}});
  const ModeReport r = build_mode_report(f.comparison, f.suite, std::nullopt, std::nullopt, 3);
  EXPECT_EQ(r.candidate_mode, "intent_aware");
  ASSERT_EQ(r.cases.size(), 4u);
  EXPECT_EQ(r.cases[0].classification, "improved");
  EXPECT_EQ(r.cases[0].delta, 3);
  EXPECT_TRUE(r.cases[0].entered_top_k);
  EXPECT_EQ(r.cases[1].classification, "worsened");
  EXPECT_EQ(r.cases[1].delta, -3);
  EXPECT_TRUE(r.cases[1].left_top_k);
  EXPECT_EQ(r.cases[2].classification, "unchanged");
  EXPECT_EQ(r.cases[3].classification, "unavailable");
  EXPECT_FALSE(r.cases[3].delta);
  const auto s = r.summary();
  EXPECT_EQ(s.available, 3);
  EXPECT_EQ(s.top_k_gained, 1);
  EXPECT_EQ(s.top_k_lost, 1);
  // The deltas 3, -3 and 0 cancel out, and the case without a delta adds nothing.
  EXPECT_EQ(s.net_rank_delta, 0);
  EXPECT_EQ(s.verdict, "neutral");
  // A top-k below 1 is raised to 1.
  EXPECT_EQ(build_mode_report(f.comparison, f.suite, std::nullopt, std::nullopt, -5).top_k, 1);
}

// Averages are kept to three places, so exact comparison with literals works here.
TEST(ModeReport, AveragesRoundHalfToEven) {
  const Fixture f = with_ranks({{1, 1}, {2, 1}, {4, 2}});
  const auto s = build_mode_report(f.comparison, f.suite).summary();
  EXPECT_EQ(s.baseline_average_rank, 2.333);
  EXPECT_EQ(s.candidate_average_rank, 1.333);
  // This one is candidate minus baseline, 1.333 - 2.333, so its sign runs opposite to the per-case
  // delta: negative means better.
  EXPECT_EQ(s.average_rank_delta, -1.0);
  // 0.0625 ties between 0.062 and 0.063 at 3 places (exact in binary): the even digit wins.
  EXPECT_EQ(mean3({0.0625}), 0.062);
  // Also an exact tie, between 0.187 and 0.188, but here the even digit lies upwards.
  EXPECT_EQ(mean3({0.1875}), 0.188);

  // Gains of 3 and 1 average 2.0. The single loss of 2 is reported as a positive size, and the net
  // is 3 + 1 - 2 = 2.
  const Fixture g = with_ranks({{5, 2}, {3, 2}, {1, 3}});
  const auto t = build_mode_report(g.comparison, g.suite).summary();
  EXPECT_EQ(t.average_improvement, 2.0);
  EXPECT_EQ(t.average_degradation, 2.0);
  EXPECT_EQ(t.net_rank_delta, 2);
  EXPECT_EQ(t.verdict, "improves");
}

// The fixture holds no ranks for "auto", so no case has a pair to compare. The average is then
// empty rather than zero, and the verdict falls back to neutral.
TEST(ModeReport, ModesNotRunLeaveEverythingUnavailable) {
  const Fixture f = with_ranks({{1, 2}, {3, 1}});
  const auto r = build_mode_report(f.comparison, f.suite, std::string("auto"));
  for (const auto& c : r.cases) EXPECT_EQ(c.classification, "unavailable");
  const auto s = r.summary();
  EXPECT_FALSE(s.baseline_average_rank);
  EXPECT_EQ(s.verdict, "neutral");
}

TEST(ModeReport, SortsAndWritesCsv) {
  Fixture f = with_ranks({{4, 1}, {2, 5}, {std::nullopt, std::nullopt}, {6, 3}});
  // A comma and quotes in the query force the CSV writer to quote the field and double the inner
  // quotes.
  f.suite.cases[0].query = "beach, \"sunset\"";
  const ModeReport r = build_mode_report(f.comparison, f.suite);
  auto ids = [](const std::vector<CaseModeDelta>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.case_id);
    return out;
  };
  // The deltas are 3, -3, none and 3: the largest comes first, the tie keeps c1 ahead of c4, and
  // the missing one goes last.
  EXPECT_EQ(ids(r.sorted_cases("delta")), (std::vector<std::string>{"c1", "c4", "c2", "c3"}));
  // An unknown sort key behaves like "delta" instead of failing.
  EXPECT_EQ(ids(r.sorted_cases("nonsense")), ids(r.sorted_cases("delta")));
  EXPECT_EQ(ids(r.sorted_cases("candidate")), (std::vector<std::string>{"c1", "c4", "c2", "c3"}));
  EXPECT_EQ(ids(r.sorted_cases("baseline")), (std::vector<std::string>{"c2", "c1", "c4", "c3"}));
  // Reversing flips the whole order, so the case without a rank moves to the front.
  EXPECT_EQ(ids(r.sorted_cases("baseline", true)),
            (std::vector<std::string>{"c3", "c4", "c1", "c2"}));
  // Missing ranks become empty fields, and lines end in CR LF. The flags reflect a default top-k
  // of 5: c4 goes from 6 to 3 and enters, while c2 drops to 5 and is still inside.
  EXPECT_EQ(r.to_csv("case"),
            "case_id,query,search_mode,baseline_mode,candidate_mode,baseline_rank,candidate_rank,"
            "delta,classification,entered_top_k,left_top_k\r\n"
            "c1,\"beach, \"\"sunset\"\"\",text,classic,intent_aware,4,1,3,improved,false,false\r\n"
            "c2,q2,text,classic,intent_aware,2,5,-3,worsened,false,false\r\n"
            "c3,q3,text,classic,intent_aware,,,,unavailable,false,false\r\n"
            "c4,q4,text,classic,intent_aware,6,3,3,improved,true,false\r\n");
}

// Mode names are matched without regard to case and duplicates are dropped, so three names give
// two runs.
TEST(CompareRankingModes, NormalisesModesAndReproducesClassic) {
  lumatrove::testing::CatalogFixture catalog;
  ScriptedEngine engine;
  engine.answer("q", {"x.jpg", "a.jpg"});
  BenchmarkSuite suite;
  suite.suite = "s";
  suite.cases = {make_case("c1", "q", {{"a.jpg", 1}}), make_case("c2", "none", {{"b.jpg", 1}})};
  const ModeComparison cmp = compare_ranking_modes(suite, catalog.conn(), &engine,
                                                   nullptr, {"CLASSIC", "classic", "INTENT_AWARE"});
  ASSERT_EQ(cmp.stats.size(), 2u);
  EXPECT_EQ(cmp.stats[0].ranking_mode, "classic");
  EXPECT_EQ(cmp.stats[1].ranking_mode, "intent_aware");
  // The second case's query has no script, so it is never found and stays out of the average,
  // which is the first case's rank of 2 alone.
  EXPECT_EQ(cmp.stats[0].available, 1);
  EXPECT_EQ(cmp.stats[0].average_rank, 2.0);
  EXPECT_EQ(cmp.deltas().at("intent_aware"), 0.0);
  EXPECT_EQ(engine.requests.size(), 4u);  // once per mode and case

  // With no modes given, classic runs alone, and the report then compares it with itself.
  const ModeComparison alone = compare_ranking_modes(suite, catalog.conn(), &engine, nullptr, {});
  ASSERT_EQ(alone.stats.size(), 1u);
  const auto self = build_mode_report(alone, suite);
  EXPECT_EQ(self.candidate_mode, "classic");
  EXPECT_EQ(self.summary().verdict, "neutral");
  EXPECT_THROW(compare_ranking_modes(suite, catalog.conn(), &engine, nullptr, {"fast"}),
               ValueError);
}

}  // namespace
}  // namespace lumatrove::benchmark
