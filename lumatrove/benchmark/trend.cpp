// Trend reports over the benchmark history.
#include "lumatrove/benchmark/trend.h"

#include <algorithm>
#include <map>

#include "lumatrove/benchmark/mode_report.h"
#include "lumatrove/benchmark/ranking_compare.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::benchmark {

// Turns stored runs into three reports: the course of one suite over time, a case-by-case
// comparison of two runs, and averages per ranking mode. All of them pass each run through
// point_for_run, which derives its pass rate, average rank and mode. The mode has no column in the
// history, so format_run_notes and parse_ranking_mode_from_notes must agree on the marker kept in
// the notes. Summaries are computed from the points or cases when asked for, and the to_json
// methods only lay out the finished values.
const char* const kModeHistoryNote =
    "Ranking mode is recovered from each run's notes; runs recorded without a mode marker are "
    "grouped as 'unspecified'. Reporting only \u2014 no ranking behaviour is changed.";

namespace {

// The later value goes first, so a positive result means growth. Going from 2 of 3 to 3 of 4
// passed gives 0.083. A change that rounds to 0.000 counts as no change when summary() picks a
// direction, and a missing side gives no value rather than 0.
std::optional<double> diff3(const std::optional<double>& later, const std::optional<double>& earlier) {
  if (!later || !earlier) return std::nullopt;
  return util::round_half_even(*later - *earlier, 3);
}

}  // namespace

// The marker comes first because the parser takes the first match, so a similar marker inside
// `extra` cannot override it. "classic" with " nightly " gives "ranking_mode=classic; nightly"; a
// blank `extra` adds nothing.
std::string format_run_notes(const std::string& ranking_mode,
                             const std::optional<std::string>& extra) {
  std::string out = "ranking_mode=" + ranking_mode;
  if (extra && !util::trim(*extra).empty()) out += "; " + util::trim(*extra);
  return out;
}

// The marker may stand anywhere in the notes, with spaces around the equals sign. The name ends at
// the first character that is not a letter, digit or underscore, and is lowered so that "Classic"
// and "classic" fall into one group.
std::string parse_ranking_mode_from_notes(const std::optional<std::string>& notes) {
  static const util::Regex marker("ranking_mode\\s*=\\s*([A-Za-z_][A-Za-z0-9_]*)");
  if (!notes || notes->empty()) return kUnspecifiedMode;
  const auto m = marker.search(*notes);
  if (!m) return kUnspecifiedMode;
  return util::to_lower_ascii(m->group(1));
}

Json RunTrendPoint::to_json() const {
  Json out = Json::object();
  out["run_id"] = run_id;
  out["run_at"] = run_at;
  out["suite_name"] = suite_name;
  out["lumatrove_version"] = util::or_null(lumatrove_version);
  out["ranking_mode"] = ranking_mode;
  out["total_cases"] = total_cases;
  out["passed_cases"] = passed_cases;
  // The rate goes out unrounded, unlike the deltas, which are rounded to three decimals.
  out["pass_rate"] = util::or_null(pass_rate);
  out["average_best_rank"] = util::or_null(average_best_rank);
  out["notes"] = util::or_null(notes);
  return out;
}

Json SuiteTrendSummary::to_json() const {
  Json out = Json::object();
  out["runs"] = runs;
  out["first_run_id"] = util::or_null(first_run_id);
  out["last_run_id"] = util::or_null(last_run_id);
  out["pass_rate_delta"] = util::or_null(pass_rate_delta);
  out["average_rank_delta"] = util::or_null(average_rank_delta);
  out["best_pass_rate"] = util::or_null(best_pass_rate);
  out["worst_pass_rate"] = util::or_null(worst_pass_rate);
  out["direction"] = direction;
  return out;
}

// Relies on points being oldest first, as get_runs_for_suite delivers them. The deltas compare
// only the two ends, so a dip in between shows up in worst_pass_rate but not in the direction.
// With a single run both ends are the same point and the deltas, where present, are 0.
SuiteTrendSummary SuiteTrend::summary() const {
  SuiteTrendSummary s;
  s.runs = static_cast<std::int64_t>(points.size());
  if (points.empty()) return s;
  const RunTrendPoint& first = points.front();
  const RunTrendPoint& last = points.back();
  s.first_run_id = first.run_id;
  s.last_run_id = last.run_id;
  s.pass_rate_delta = diff3(last.pass_rate, first.pass_rate);
  s.average_rank_delta = diff3(last.average_best_rank, first.average_best_rank);
  for (const auto& p : points) {
    // Runs without cases have no rate and must not count as the worst.
    if (!p.pass_rate) continue;
    if (!s.best_pass_rate || *p.pass_rate > *s.best_pass_rate) s.best_pass_rate = p.pass_rate;
    if (!s.worst_pass_rate || *p.pass_rate < *s.worst_pass_rate) s.worst_pass_rate = p.pass_rate;
  }
  // The pass rate decides whenever it changed. Ranks are consulted only if it stayed level or is
  // missing, and there the sign flips because a smaller rank is better: an average going from 4.2
  // to 3.5 is -0.7, hence improving. With neither changed, the direction keeps its initial value.
  if (s.pass_rate_delta && *s.pass_rate_delta != 0.0) {
    s.direction = *s.pass_rate_delta > 0 ? "improving" : "regressing";
  } else if (s.average_rank_delta && *s.average_rank_delta != 0.0) {
    s.direction = *s.average_rank_delta < 0 ? "improving" : "regressing";
  }
  return s;
}

Json SuiteTrend::to_json() const {
  Json out = Json::object();
  out["suite_name"] = suite_name;
  out["summary"] = summary().to_json();
  Json list = Json::array();
  for (const auto& p : points) list.push_back(p.to_json());
  out["points"] = std::move(list);
  return out;
}

Json CaseRunDelta::to_json() const {
  Json out = Json::object();
  out["case_id"] = case_id;
  out["query"] = query;
  out["rank_a"] = util::or_null(rank_a);
  out["rank_b"] = util::or_null(rank_b);
  out["delta"] = util::or_null(delta);
  out["classification"] = classification;
  // Null means the case does not occur in that run, which differs from false for a case that ran
  // and failed.
  out["passed_a"] = util::or_null(passed_a);
  out["passed_b"] = util::or_null(passed_b);
  return out;
}

Json RunComparisonSummary::to_json() const {
  Json out = Json::object();
  out["improved"] = improved;
  out["worsened"] = worsened;
  out["unchanged"] = unchanged;
  out["unavailable"] = unavailable;
  out["pass_rate_delta"] = util::or_null(pass_rate_delta);
  out["average_rank_delta"] = util::or_null(average_rank_delta);
  out["passed_delta"] = passed_delta;
  return out;
}

// Run b is treated as the later one whatever the ids are. Any classification outside the first
// three counts as unavailable, so the four counters add up to the number of cases.
RunComparisonSummary RunComparison::summary() const {
  RunComparisonSummary s;
  for (const auto& c : cases) {
    if (c.classification == kImproved) ++s.improved;
    else if (c.classification == kWorsened) ++s.worsened;
    else if (c.classification == kUnchanged) ++s.unchanged;
    else ++s.unavailable;
  }
  s.pass_rate_delta = diff3(run_b.pass_rate, run_a.pass_rate);
  s.average_rank_delta = diff3(run_b.average_best_rank, run_a.average_best_rank);
  // A difference in counts, which can disagree with the rate when the runs differ in size: 8 of 10
  // against 9 of 15 gives +1 here but -0.2 in pass_rate_delta.
  s.passed_delta = run_b.passed_cases - run_a.passed_cases;
  return s;
}

Json RunComparison::to_json() const {
  Json out = Json::object();
  out["run_a"] = run_a.to_json();
  out["run_b"] = run_b.to_json();
  out["summary"] = summary().to_json();
  Json list = Json::array();
  for (const auto& c : cases) list.push_back(c.to_json());
  out["cases"] = std::move(list);
  return out;
}

Json ModeHistoryStat::to_json() const {
  Json out = Json::object();
  out["ranking_mode"] = ranking_mode;
  out["runs"] = runs;
  out["average_pass_rate"] = util::or_null(average_pass_rate);
  out["average_of_avg_rank"] = util::or_null(average_of_avg_rank);
  out["total_cases"] = total_cases;
  out["total_passed"] = total_passed;
  return out;
}

Json ModeHistoryReport::to_json() const {
  Json out = Json::object();
  // Null stands for a report over all suites.
  out["suite_name"] = util::or_null(suite_name);
  Json list = Json::array();
  for (const auto& s : stats) list.push_back(s.to_json());
  out["modes"] = std::move(list);
  out["note"] = kModeHistoryNote;
  return out;
}

RunTrendPoint point_for_run(db::Connection& conn, const HistoryRun& run) {
  RunTrendPoint p;
  p.run_id = run.id;
  p.run_at = run.run_at;
  p.suite_name = run.suite_name;
  p.lumatrove_version = run.lumatrove_version;
  p.ranking_mode = parse_ranking_mode_from_notes(run.notes);
  p.total_cases = run.total_cases;
  p.passed_cases = run.passed_cases;
  // Without cases the rate stays empty, which avoids dividing by zero and keeps the run out of
  // later averages.
  if (run.total_cases != 0) {
    p.pass_rate = static_cast<double>(run.passed_cases) / static_cast<double>(run.total_cases);
  }
  std::vector<double> ranks;
  for (const auto& c : get_case_results(conn, run.id)) {
    // Cases that were not found have no rank and are left out, so ranks 1, 3 and none average to
    // 2. The average can therefore look good while many cases fail; read it together with the pass
    // rate.
    if (c.best_rank) ranks.push_back(static_cast<double>(*c.best_rank));
  }
  p.average_best_rank = mean3(ranks);
  p.notes = run.notes;
  return p;
}

SuiteTrend compute_suite_trend(db::Connection& conn, const std::string& suite_name,
                               std::optional<std::int64_t> limit) {
  SuiteTrend trend;
  trend.suite_name = suite_name;
  for (const auto& run : get_runs_for_suite(conn, suite_name, limit)) {
    trend.points.push_back(point_for_run(conn, run));
  }
  return trend;
}

std::optional<RunComparison> compare_runs(db::Connection& conn, std::int64_t run_id_a,
                                          std::int64_t run_id_b) {
  const auto a = get_run(conn, run_id_a);
  const auto b = get_run(conn, run_id_b);
  if (!a || !b) return std::nullopt;
  RunComparison cmp;
  cmp.run_a = point_for_run(conn, *a);
  cmp.run_b = point_for_run(conn, *b);
  // Indexes a run's rows by case id and notes the ids in order of first appearance, which the
  // sorted map would lose. If an id occurs twice, the last row wins but the id is listed once.
  auto keyed = [&](std::int64_t run_id, std::vector<std::string>& order) {
    std::map<std::string, HistoryCaseResult> rows;
    for (auto& c : get_case_results(conn, run_id)) {
      // The check has to precede the assignment below, which inserts the key and moves the row
      // away.
      if (!rows.count(c.case_id)) order.push_back(c.case_id);
      rows[c.case_id] = std::move(c);
    }
    return rows;
  };
  std::vector<std::string> order_a, order_b;
  const auto rows_a = keyed(run_id_a, order_a);
  const auto rows_b = keyed(run_id_b, order_b);
  std::vector<std::string> order = order_a;
  // Cases found only in run b go to the end: x, y in run a and y, z in run b give x, y, z.
  for (const auto& id : order_b) {
    if (!rows_a.count(id)) order.push_back(id);
  }
  for (const auto& id : order) {
    const auto ia = rows_a.find(id);
    const auto ib = rows_b.find(id);
    CaseRunDelta d;
    d.case_id = id;
    // Every id comes from at least one of the two maps, so the fallback to run b is valid. If the
    // query text changed between runs, run a's text is shown.
    d.query = ia != rows_a.end() ? ia->second.query : ib->second.query;
    if (ia != rows_a.end()) {
      d.rank_a = ia->second.best_rank;
      d.passed_a = ia->second.passed;
    }
    if (ib != rows_b.end()) {
      d.rank_b = ib->second.best_rank;
      d.passed_b = ib->second.passed;
    }
    // A case absent from a run and one that ran without a match both arrive here without a rank;
    // passed_a and passed_b tell them apart.
    d.classification = classify_delta(d.rank_a, d.rank_b);
    // Positive means run b placed the match higher: rank 5 against rank 2 gives 3. The sign is
    // opposite to average_rank_delta, which is b minus a.
    if (d.rank_a && d.rank_b) d.delta = *d.rank_a - *d.rank_b;
    cmp.cases.push_back(std::move(d));
  }
  return cmp;
}

ModeHistoryReport compare_modes_across_history(db::Connection& conn,
                                               const std::optional<std::string>& suite_name) {
  ModeHistoryReport report;
  report.suite_name = suite_name;
  const std::vector<HistoryRun> runs =
      suite_name ? get_runs_for_suite(conn, *suite_name) : get_all_runs(conn);
  std::vector<std::string> order;
  std::map<std::string, std::vector<RunTrendPoint>> groups;
  for (const auto& run : runs) {
    RunTrendPoint p = point_for_run(conn, run);
    // Must run before the next line, which creates the group and moves the point.
    if (!groups.count(p.ranking_mode)) order.push_back(p.ranking_mode);
    groups[p.ranking_mode].push_back(std::move(p));
  }
  for (const auto& mode : order) {
    const auto& points = groups[mode];
    ModeHistoryStat s;
    s.ranking_mode = mode;
    s.runs = static_cast<std::int64_t>(points.size());
    std::vector<double> rates, ranks;
    // Each run weighs the same whatever its size: 1 of 1 and 50 of 100 average to 0.75, while the
    // totals show 51 of 101.
    for (const auto& p : points) {
      if (p.pass_rate) rates.push_back(*p.pass_rate);
      if (p.average_best_rank) ranks.push_back(*p.average_best_rank);
      s.total_cases += p.total_cases;
      s.total_passed += p.passed_cases;
    }
    s.average_pass_rate = mean3(rates);
    s.average_of_avg_rank = mean3(ranks);
    report.stats.push_back(std::move(s));
  }
  // Modes with the most runs come first and ties go by name. Mode names are unique here, so the
  // order is fully determined.
  std::stable_sort(report.stats.begin(), report.stats.end(),
                   [](const ModeHistoryStat& a, const ModeHistoryStat& b) {
                     if (a.runs != b.runs) return a.runs > b.runs;
                     return a.ranking_mode < b.ranking_mode;
                   });
  return report;
}

}  // namespace lumatrove::benchmark
