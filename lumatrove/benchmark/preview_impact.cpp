// The preview-impact report.
#include "lumatrove/benchmark/preview_impact.h"

#include <algorithm>
#include <chrono>

#include "lumatrove/benchmark/mode_report.h"
#include "lumatrove/benchmark/ranking_compare.h"
#include "lumatrove/search/query_intent.h"
#include "lumatrove/search/ranking.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/number_format.h"

namespace lumatrove::benchmark {

// Measures where the ranking preview would put the result a suite case expects, compared with
// where the engine put it. Each case is searched once, and the preview is built from that same
// result list, so both ranks describe the same set of results. evaluate_suite_preview_impact
// collects the cases with one shared engine, and summary() derives the counts, averages and
// verdict from them whenever it is called. A positive rank_delta means the preview would move the
// file up.
const char* const kPreviewImpactNote =
    "Diagnostic only \u2014 does not change real search results. This report evaluates the Phase "
    "20G experimental ranking preview against a benchmark suite; the actual search ordering, BM25 "
    "weights, and vector scoring are unchanged.";

Json CasePreviewImpact::to_json() const {
  Json out = Json::object();
  out["case_id"] = case_id;
  out["query"] = query;
  out["search_mode"] = search_mode;
  out["expected_file"] = util::or_null(expected_file);
  out["matched_file"] = util::or_null(matched_file);
  out["matched_file_id"] = util::or_null(matched_file_id);
  out["actual_rank"] = util::or_null(actual_rank);
  out["preview_rank"] = util::or_null(preview_rank);
  out["rank_delta"] = util::or_null(rank_delta);
  out["acceptable_rank"] = acceptable_rank;
  out["impact"] = impact;
  out["modality_hint"] = modality_hint;
  out["confidence"] = confidence;
  out["conservative"] = conservative;
  out["adjustment_reason"] = adjustment_reason;
  // Only the output is rounded; the struct keeps the full value. Both branches are Json because
  // the conditional needs one common type.
  out["diagnostic_boost"] =
      diagnostic_boost ? Json(util::round_half_even(*diagnostic_boost, 4)) : Json(nullptr);
  out["elapsed_ms"] = util::round_half_even(elapsed_ms, 1);
  // A constant, since the case struct has no such field.
  out["experimental"] = true;
  return out;
}

Json PreviewImpactSummary::to_json() const {
  Json out = Json::object();
  out["total_cases"] = total_cases;
  out["improved"] = improved;
  out["worsened"] = worsened;
  out["unchanged"] = unchanged;
  out["unavailable"] = unavailable;
  out["available"] = available;
  out["average_actual_rank"] = util::or_null(average_actual_rank);
  out["average_preview_rank"] = util::or_null(average_preview_rank);
  out["net_rank_delta"] = net_rank_delta;
  out["entered_top_k"] = entered_top_k;
  out["left_top_k"] = left_top_k;
  out["top_k"] = top_k;
  out["verdict"] = verdict;
  return out;
}

PreviewImpactSummary SuitePreviewImpact::summary() const {
  PreviewImpactSummary s;
  s.total_cases = static_cast<std::int64_t>(cases.size());
  s.top_k = top_k;
  std::vector<double> actual, preview;
  for (const auto& c : cases) {
    // The labels are the ones shared with the mode report, and any label outside the first three
    // counts as unavailable.
    if (c.impact == kImproved) ++s.improved;
    else if (c.impact == kWorsened) ++s.worsened;
    else if (c.impact == kUnchanged) ++s.unchanged;
    else ++s.unavailable;
    // The rank checks guard the dereferences below. A case that lacks a rank still counts under
    // its label, but stays out of the averages, the net delta and the top-k counts.
    if (c.impact == kUnavailable || !c.actual_rank || !c.preview_rank) continue;
    ++s.available;
    actual.push_back(static_cast<double>(*c.actual_rank));
    preview.push_back(static_cast<double>(*c.preview_rank));
    s.net_rank_delta += c.rank_delta.value_or(0);
    // Top-k moves are worked out here because the cases carry no flags for them. With top_k = 5,
    // actual 7 and preview 4 enters, while actual 4 and preview 7 leaves.
    if (*c.actual_rank > top_k && *c.preview_rank <= top_k) ++s.entered_top_k;
    if (*c.actual_rank <= top_k && *c.preview_rank > top_k) ++s.left_top_k;
  }
  s.average_actual_rank = mean3(actual);
  s.average_preview_rank = mean3(preview);
  // Decided by the sum of rank deltas alone, so one large move can outweigh several small ones the
  // other way.
  s.verdict = s.net_rank_delta > 0 ? "improves" : s.net_rank_delta < 0 ? "worsens" : "neutral";
  return s;
}

Json SuitePreviewImpact::to_json() const {
  Json out = Json::object();
  out["suite_name"] = suite_name;
  out["suite_source_path"] = suite_source_path;
  out["top_k"] = top_k;
  out["search_window"] = search_window;
  out["experimental"] = experimental;
  out["note"] = note;
  out["summary"] = summary().to_json();
  Json list = Json::array();
  for (const auto& c : cases) list.push_back(c.to_json());
  out["cases"] = std::move(list);
  return out;
}

CasePreviewImpact evaluate_case_preview_impact(const BenchmarkCase& benchmark_case,
                                               db::Connection& conn,
                                               search::SearchFusionEngine& engine,
                                               std::int64_t /*top_k*/, std::int64_t search_window) {
  // The window grows to the largest acceptable rank when that is bigger, otherwise a result at a
  // rank the case still accepts could be cut off: a window of 20 and an acceptable rank of 50
  // search 50 results.
  const std::int64_t window = std::max(search_window, benchmark_case.max_acceptable_rank());
  const search::SearchRequest request = build_search_request(benchmark_case, window);
  // The timed span covers the search, the intent classification and the preview, but not the
  // matching further down.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<search::SearchResult> results = engine.search(conn, request);
  const search::QueryIntent intent = search::classify_intent(benchmark_case.query);
  const search::RankingPreview preview =
      search::build_ranking_preview(benchmark_case.query, results, intent);
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  CasePreviewImpact out;
  out.case_id = benchmark_case.id;
  out.query = benchmark_case.query;
  out.search_mode = benchmark_case.search_mode;
  out.acceptable_rank = benchmark_case.max_acceptable_rank();
  out.modality_hint = intent.modality_hint;
  out.confidence = intent.confidence;
  out.conservative = preview.conservative;
  out.elapsed_ms = elapsed;
  const auto best = find_best_match(benchmark_case, results);
  // Without a match the ranks, the delta and the boost stay empty, and the first expected file
  // stands in for the matched one. front() needs at least one expected entry.
  if (!best) {
    out.expected_file = benchmark_case.expected.front().file;
    out.impact = kUnavailable;
    out.adjustment_reason = "expected result not found in search window";
    return out;
  }
  const search::SearchResult& hit = results[best->result_index];
  // Reports the expected entry that produced the match, which need not be the first in the list.
  out.expected_file = benchmark_case.expected[best->entry_index].file;
  out.matched_file = hit.filename;
  out.matched_file_id = hit.file_id;
  out.actual_rank = best->rank;
  // Kept in a named local because the pointer returned by find is used in the block below.
  const auto entries = preview.by_file_id();
  if (const auto* entry = entries.find(hit.file_id)) {
    out.preview_rank = entry->preview_rank;
    out.diagnostic_boost = entry->diagnostic_boost;
    out.adjustment_reason = entry->adjustment_reason;
  } else {
    // A file with no preview entry is treated as not moved: its preview rank equals its actual
    // rank, so the delta is 0 and the impact "unchanged". Its adjustment_reason stays empty.
    out.preview_rank = best->rank;
    out.diagnostic_boost = 1.0;
  }
  // Actual rank 6 and preview rank 2 give 4, an improvement; 2 and 6 give -4. Both ranks are set
  // on every path that reaches this line.
  out.rank_delta = *out.actual_rank - *out.preview_rank;
  out.impact = *out.rank_delta > 0 ? kImproved : *out.rank_delta < 0 ? kWorsened : kUnchanged;
  return out;
}

SuitePreviewImpact evaluate_suite_preview_impact(const BenchmarkSuite& suite, db::Connection& conn,
                                                 search::SearchFusionEngine* engine,
                                                 std::shared_ptr<vision::VisionProvider> vision,
                                                 std::int64_t top_k, std::int64_t search_window) {
  // Holds the default engine until the function returns. An engine passed in is only borrowed, and
  // `vision` is then not used.
  std::unique_ptr<search::SearchFusionEngine> own;
  if (!engine) {
    own = build_benchmark_engine(std::move(vision));
    engine = own.get();
  }
  SuitePreviewImpact report;
  report.suite_name = suite.suite;
  report.suite_source_path = suite.source_path;
  // The threshold acts through this field in summary(); evaluate_case_preview_impact takes top_k
  // but does not read it.
  report.top_k = top_k;
  report.search_window = search_window;
  for (const auto& c : suite.cases) {
    report.cases.push_back(evaluate_case_preview_impact(c, conn, *engine, top_k, search_window));
  }
  return report;
}

}  // namespace lumatrove::benchmark
