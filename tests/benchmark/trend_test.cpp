/*
 * Checks the text marker that ties a benchmark run to its ranking mode, and three readings of a
 * history database: the trend of one suite, the comparison of two runs and the totals per mode.
 * The history tests open databases of their own in temporary directories, fill them through
 * record_run and query the same connection, so the expected orders and averages follow from the
 * sequence of record_run calls. The mode travels as text inside a run's notes, and the grouping by
 * mode depends on that text being read back.
 */
#include "lumatrove/benchmark/trend.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lumatrove::benchmark {
namespace {

using lumatrove::testing::TempDir;

CaseResultRecord rec(const std::string& id, std::optional<std::int64_t> rank, bool passed) {
  CaseResultRecord r;
  r.case_id = id;
  r.query = "q " + id;
  r.search_mode = "text";
  r.best_rank = rank;
  r.passed = passed;
  return r;
}

TEST(RunNotes, FormatAndParseTheModeMarker) {
  EXPECT_EQ(format_run_notes("classic"), "ranking_mode=classic");
  EXPECT_EQ(format_run_notes("classic", std::string("nightly")), "ranking_mode=classic; nightly");
  EXPECT_EQ(format_run_notes("classic", std::string("   ")), "ranking_mode=classic");
  // The marker may stand between other notes, have blanks around the equals sign and carry
  // capitals; the value comes back in lower case.
  EXPECT_EQ(parse_ranking_mode_from_notes(std::string("run x; ranking_mode = Intent_Aware; more")),
            "intent_aware");
  // The key has to match in full, so a bare mode= counts as no marker, just like empty or absent
  // notes.
  EXPECT_EQ(parse_ranking_mode_from_notes(std::string("mode=classic")), "unspecified");
  EXPECT_EQ(parse_ranking_mode_from_notes(std::string("")), "unspecified");
  EXPECT_EQ(parse_ranking_mode_from_notes(std::nullopt), "unspecified");
}

TEST(SuiteTrend, PointsSummaryAndDirection) {
  TempDir dir;
  db::Connection conn = open_history_db(dir / "h.db");
  EXPECT_EQ(compute_suite_trend(conn, "s").summary().direction, "flat");
  const auto a = record_run(conn, "t1", "s", "/p",
                            {rec("a", 1, true), rec("b", 2, true), rec("c", 4, true),
                             rec("d", std::nullopt, false)},
                            {.notes = format_run_notes("classic")});
  const SuiteTrend one = compute_suite_trend(conn, "s");
  ASSERT_EQ(one.points.size(), 1u);
  EXPECT_EQ(one.points[0].run_id, a);
  EXPECT_EQ(one.points[0].pass_rate, 0.75);
  // The case without a rank lowers the pass rate but stays out of this average: (1 + 2 + 4) / 3,
  // rounded to three decimals.
  EXPECT_EQ(one.points[0].average_best_rank, 2.333);
  EXPECT_EQ(one.summary().pass_rate_delta, 0.0);
  EXPECT_EQ(one.summary().direction, "flat");

  TempDir dir2;
  db::Connection c2 = open_history_db(dir2 / "h.db");
  record_run(c2, "t1", "s", "/p", {rec("a", 3, true), rec("b", 3, false)});
  // The pass rate stays at 0.5 while the average rank goes from 3 to 2. A smaller rank is better,
  // so the delta of -1.0 decides the direction when the pass rates tie.
  record_run(c2, "t2", "s", "/p", {rec("a", 2, true), rec("b", 2, false)});
  auto s = compute_suite_trend(c2, "s").summary();
  EXPECT_EQ(s.pass_rate_delta, 0.0);
  EXPECT_EQ(s.average_rank_delta, -1.0);
  EXPECT_EQ(s.direction, "improving");
  record_run(c2, "t3", "s", "/p", {rec("a", 9, false), rec("b", 9, false)});
  s = compute_suite_trend(c2, "s").summary();
  EXPECT_EQ(s.direction, "regressing");
  EXPECT_EQ(s.best_pass_rate, 0.5);
  EXPECT_EQ(s.worst_pass_rate, 0.0);
  // A limit of 2 keeps the newest two of the three runs, still ordered from old to new, so t2
  // comes first.
  EXPECT_EQ(compute_suite_trend(c2, "s", 2).points.front().run_at, "t2");
}

TEST(CompareRuns, CaseByCaseWithCasesOnlyInB) {
  TempDir dir;
  db::Connection conn = open_history_db(dir / "h.db");
  const auto a = record_run(conn, "t", "s", "/p", {rec("c1", 4, false), rec("c2", 1, true)});
  // The cases stand in another order than in the first run; the comparison follows the first run's
  // order and appends what only the second one has.
  const auto b = record_run(conn, "t", "s", "/p",
                            {rec("c2", 3, true), rec("c1", 2, true), rec("new", 1, true)});
  const auto cmp = compare_runs(conn, a, b);
  ASSERT_TRUE(cmp);
  ASSERT_EQ(cmp->cases.size(), 3u);
  EXPECT_EQ(cmp->cases[0].case_id, "c1");
  // The delta is rank a minus rank b, 4 - 2 = 2, so a positive number is a gain here, unlike the
  // average rank delta of a trend.
  EXPECT_EQ(cmp->cases[0].delta, 2);
  EXPECT_EQ(cmp->cases[0].classification, "improved");
  EXPECT_EQ(cmp->cases[1].classification, "worsened");
  EXPECT_EQ(cmp->cases[2].case_id, "new");
  EXPECT_FALSE(cmp->cases[2].rank_a);
  EXPECT_FALSE(cmp->cases[2].passed_a);
  EXPECT_EQ(cmp->cases[2].classification, "unavailable");
  // All cases of each run count, also the unmatched one: 3 passed in b against 1 in a.
  EXPECT_EQ(cmp->summary().passed_delta, 2);
  EXPECT_FALSE(compare_runs(conn, a, 999));
}

TEST(ModeHistory, GroupsByMarkerMostRunsFirst) {
  TempDir dir;
  db::Connection conn = open_history_db(dir / "h.db");
  record_run(conn, "t", "s", "/p", {rec("a", 1, true)}, {.notes = format_run_notes("intent_aware")});
  record_run(conn, "t", "s", "/p", {rec("a", 1, true)}, {.notes = format_run_notes("classic")});
  record_run(conn, "t", "s", "/p", {rec("a", 3, false)});
  record_run(conn, "t", "s", "/p", {rec("a", 2, true)}, {.notes = format_run_notes("classic")});
  record_run(conn, "t", "other", "/p", {rec("a", 1, true)},
             {.notes = format_run_notes("intent_aware")});
  const auto all = compare_modes_across_history(conn);
  ASSERT_EQ(all.stats.size(), 3u);
  // Classic and intent_aware have two runs each, and classic leads although it was recorded later.
  // The run without notes forms the unspecified group.
  EXPECT_EQ(all.stats[0].ranking_mode, "classic");
  EXPECT_EQ(all.stats[1].ranking_mode, "intent_aware");
  EXPECT_EQ(all.stats[2].ranking_mode, "unspecified");
  EXPECT_EQ(all.stats[0].average_of_avg_rank, 1.5);
  EXPECT_EQ(all.stats[0].average_pass_rate, 1.0);
  const auto one = compare_modes_across_history(conn, std::string("s"));
  // Restricting to suite s drops the run of the other suite, so intent_aware falls from two runs
  // to one.
  EXPECT_EQ(one.stats[0].runs, 2);
  EXPECT_EQ(one.stats[1].runs, 1);
}

}  // namespace
}  // namespace lumatrove::benchmark
