// The pairwise mode report.
#include "lumatrove/benchmark/mode_report.h"

#include <algorithm>

#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/number_format.h"

namespace lumatrove::benchmark {

// Turns the per-case ranks of a ModeComparison into a two-mode report. build_mode_report walks the
// suite, looks up both ranks of a case by id and mode, labels the pair through classify_delta and
// stores one CaseModeDelta. The summary is not stored: summary() works it out from the cases on
// each call, and to_json calls it. A per-case delta is baseline minus candidate, so a positive
// number means the candidate mode placed the expected result nearer the top.
const char* const kModeReportNote =
    "Diagnostic only \u2014 does not change real search results. This report compares two "
    "Lumatrove ranking modes on a benchmark suite; 'classic' is the canonical engine order and "
    "reproduces the historical numbers exactly. BM25 weights and vector scoring are never "
    "modified.";

namespace {

// An empty cell marks a missing value, so it cannot be mistaken for a delta of 0.
std::string cell(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : std::string();
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b is written as "a""b".
std::string csv_field(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Missing ranks sort after every rank.
bool rank_less(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
  if (a && b) return *a < *b;
  // Two missing ranks are not less than each other, which keeps this a strict weak ordering, as
  // std::stable_sort requires.
  return a.has_value() && !b.has_value();
}

}  // namespace

std::string classify_delta(std::optional<std::int64_t> baseline_rank,
                           std::optional<std::int64_t> candidate_rank) {
  // Must stay first, because the lines below dereference both optionals.
  if (!baseline_rank || !candidate_rank) return kUnavailable;
  if (*candidate_rank < *baseline_rank) return kImproved;
  if (*candidate_rank > *baseline_rank) return kWorsened;
  return kUnchanged;
}

Json CaseModeDelta::to_json() const {
  Json out = Json::object();
  out["case_id"] = case_id;
  out["query"] = query;
  out["search_mode"] = search_mode;
  out["baseline_rank"] = util::or_null(baseline_rank);
  out["candidate_rank"] = util::or_null(candidate_rank);
  out["delta"] = util::or_null(delta);
  out["classification"] = classification;
  out["entered_top_k"] = entered_top_k;
  out["left_top_k"] = left_top_k;
  return out;
}

Json ModeReportSummary::to_json() const {
  Json out = Json::object();
  out["total_cases"] = total_cases;
  out["improved"] = improved;
  out["worsened"] = worsened;
  out["unchanged"] = unchanged;
  out["unavailable"] = unavailable;
  out["available"] = available;
  out["baseline_average_rank"] = util::or_null(baseline_average_rank);
  out["candidate_average_rank"] = util::or_null(candidate_average_rank);
  out["average_rank_delta"] = util::or_null(average_rank_delta);
  out["average_improvement"] = util::or_null(average_improvement);
  out["average_degradation"] = util::or_null(average_degradation);
  out["net_rank_delta"] = net_rank_delta;
  out["top_k"] = top_k;
  out["top_k_gained"] = top_k_gained;
  out["top_k_lost"] = top_k_lost;
  out["verdict"] = verdict;
  return out;
}

ModeReportSummary ModeReport::summary() const {
  ModeReportSummary s;
  s.total_cases = static_cast<std::int64_t>(cases.size());
  s.top_k = top_k;
  std::vector<double> base, cand, gains, losses;
  for (const auto& c : cases) {
    if (c.classification == kImproved) ++s.improved;
    else if (c.classification == kWorsened) ++s.worsened;
    else if (c.classification == kUnchanged) ++s.unchanged;
    else ++s.unavailable;
    // A case with any other label needs both ranks, since they are dereferenced below.
    // build_mode_report ensures this because classify_delta gives another label only when both are
    // present.
    if (c.classification == kUnavailable) continue;
    ++s.available;
    base.push_back(static_cast<double>(*c.baseline_rank));
    cand.push_back(static_cast<double>(*c.candidate_rank));
    if (c.delta) {
      s.net_rank_delta += *c.delta;
      if (c.classification == kImproved) gains.push_back(static_cast<double>(*c.delta));
      // The sign is flipped so that average_degradation is a positive size: a fall from rank 3 to
      // rank 8 has delta -5 and adds 5 here.
      if (c.classification == kWorsened) losses.push_back(static_cast<double>(-*c.delta));
    }
    if (c.entered_top_k) ++s.top_k_gained;
    if (c.left_top_k) ++s.top_k_lost;
  }
  s.baseline_average_rank = mean3(base);
  s.candidate_average_rank = mean3(cand);
  if (s.baseline_average_rank && s.candidate_average_rank) {
    // Candidate minus baseline, the opposite sign of the per-case delta: averages of 4.0 and 2.5
    // give -1.5, which is a gain. The inputs are already rounded, but their difference is rounded
    // again because the subtraction can leave binary noise.
    s.average_rank_delta =
        util::round_half_even(*s.candidate_average_rank - *s.baseline_average_rank, 3);
  }
  s.average_improvement = mean3(gains);
  s.average_degradation = mean3(losses);
  // The verdict follows the summed deltas, not the number of cases: one gain of 10 against three
  // losses of 3 nets 1 and reads "improves".
  s.verdict = s.net_rank_delta > 0 ? "improves" : s.net_rank_delta < 0 ? "worsens" : "neutral";
  return s;
}

std::vector<CaseModeDelta> sort_case_deltas(const std::vector<CaseModeDelta>& cases,
                                            const std::string& sort_key, bool reverse) {
  std::vector<CaseModeDelta> out = cases;
  // Ties in the other sort keys also fall back to case_id, so the order does not depend on the
  // input order unless two ids are equal, where the stable sort keeps it.
  auto by_id = [](const CaseModeDelta& a, const CaseModeDelta& b) { return a.case_id < b.case_id; };
  if (sort_key == "case") {
    std::stable_sort(out.begin(), out.end(), by_id);
  } else if (sort_key == "baseline" || sort_key == "candidate") {
    const bool baseline = sort_key == "baseline";
    std::stable_sort(out.begin(), out.end(), [&](const CaseModeDelta& a, const CaseModeDelta& b) {
      const auto& ra = baseline ? a.baseline_rank : a.candidate_rank;
      const auto& rb = baseline ? b.baseline_rank : b.candidate_rank;
      // Testing both directions leaves only equal ranks or two missing ones for the id comparison.
      if (rank_less(ra, rb)) return true;
      if (rank_less(rb, ra)) return false;
      return a.case_id < b.case_id;
    });
  } else {
    std::stable_sort(out.begin(), out.end(), [](const CaseModeDelta& a, const CaseModeDelta& b) {
      // Cases without a delta go after those with one, and the rest run from the largest gain to
      // the largest loss.
      if (a.delta.has_value() != b.delta.has_value()) return a.delta.has_value();
      // Both deltas are present or both are missing by now, so testing a.delta also covers the
      // dereference of b.delta.
      if (a.delta && *a.delta != *b.delta) return *a.delta > *b.delta;
      return a.case_id < b.case_id;
    });
  }
  // Reversing the finished list also moves missing values to the front and turns the id order
  // within ties around.
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

std::vector<CaseModeDelta> ModeReport::sorted_cases(const std::string& sort_key,
                                                    bool reverse) const {
  return sort_case_deltas(cases, sort_key, reverse);
}

Json ModeReport::to_json() const {
  Json out = Json::object();
  out["suite_name"] = suite_name;
  out["suite_source_path"] = suite_source_path;
  out["baseline_mode"] = baseline_mode;
  out["candidate_mode"] = candidate_mode;
  out["top_k"] = top_k;
  out["search_window"] = search_window;
  out["experimental"] = experimental;
  out["note"] = note;
  out["summary"] = summary().to_json();
  Json list = Json::array();
  // The JSON keeps the stored case order, while the CSV is sorted.
  for (const auto& c : cases) list.push_back(c.to_json());
  out["cases"] = std::move(list);
  return out;
}

std::string ModeReport::to_csv(const std::string& sort_key) const {
  std::string out =
      "case_id,query,search_mode,baseline_mode,candidate_mode,baseline_rank,candidate_rank,"
      "delta,classification,entered_top_k,left_top_k\r\n";
  for (const auto& c : sorted_cases(sort_key)) {
    // The order here must match the header row above. The two modes belong to the report, so they
    // repeat on each row.
    const std::vector<std::string> fields = {
        c.case_id,          c.query,          c.search_mode,         baseline_mode,
        candidate_mode,     cell(c.baseline_rank), cell(c.candidate_rank), cell(c.delta),
        c.classification,   c.entered_top_k ? "true" : "false", c.left_top_k ? "true" : "false"};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      out += csv_field(fields[i]);
    }
    out += "\r\n";
  }
  return out;
}

ModeReport build_mode_report(const ModeComparison& comparison, const BenchmarkSuite& suite,
                             const std::optional<std::string>& baseline,
                             const std::optional<std::string>& candidate, std::int64_t top_k) {
  ModeReport report;
  report.suite_name = comparison.suite_name;
  report.suite_source_path = comparison.suite_source_path;
  report.search_window = comparison.search_window;
  report.top_k = std::max<std::int64_t>(1, top_k);
  // A mode name passed in is used as it is, so it must equal a key in per_case_ranks or its ranks
  // stay missing.
  report.baseline_mode = baseline ? *baseline : comparison.baseline_mode;
  if (candidate) {
    report.candidate_mode = *candidate;
  } else {
    // Starts from the baseline as the fallback. If the stats hold "classic" and "intent_aware" and
    // the baseline is "classic", the loop picks "intent_aware"; if only the baseline ran, it is
    // compared with itself and no case moves.
    report.candidate_mode = report.baseline_mode;
    for (const auto& s : comparison.stats) {
      if (s.ranking_mode != report.baseline_mode) {
        report.candidate_mode = s.ranking_mode;
        break;
      }
    }
  }
  const std::int64_t k = report.top_k;
  for (const auto& c : suite.cases) {
    CaseModeDelta d;
    d.case_id = c.id;
    d.query = c.query;
    d.search_mode = c.search_mode;
    if (const auto* ranks = comparison.per_case_ranks.find(c.id)) {
      // The stored value is itself optional, so a case that ran but was not found copies an empty
      // rank. Together with a failed lookup this leads to "unavailable".
      if (const auto* r = ranks->find(report.baseline_mode)) d.baseline_rank = *r;
      if (const auto* r = ranks->find(report.candidate_mode)) d.candidate_rank = *r;
    }
    d.classification = classify_delta(d.baseline_rank, d.candidate_rank);
    if (d.baseline_rank && d.candidate_rank) {
      d.delta = *d.baseline_rank - *d.candidate_rank;
      // Rank k itself counts as inside. With k = 5, a move from 8 to 3 gives delta 5 and enters
      // the top k, 5 to 6 leaves it, and 8 to 6 sets neither flag.
      d.entered_top_k = *d.baseline_rank > k && *d.candidate_rank <= k;
      d.left_top_k = *d.baseline_rank <= k && *d.candidate_rank > k;
    }
    report.cases.push_back(std::move(d));
  }
  return report;
}

}  // namespace lumatrove::benchmark
