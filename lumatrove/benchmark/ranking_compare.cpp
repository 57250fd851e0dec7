// The multi-mode comparison of a suite.
#include "lumatrove/benchmark/ranking_compare.h"

#include <algorithm>
#include <numeric>

#include "lumatrove/search/ranking.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/number_format.h"

namespace lumatrove::benchmark {

// Runs a benchmark suite once per ranking mode and gathers the ranks side by side.
// compare_ranking_modes cleans the mode list, then calls run_case for each mode and case, filling
// one ModeStat per mode and a case-to-mode table of best ranks. The first mode is the baseline
// that deltas() measures the others against. Deltas here are mode minus baseline, so a negative
// number means a better average rank.
const char* const kComparisonNote =
    "Compares Lumatrove ranking modes on a benchmark suite. 'classic' is the canonical engine "
    "order; other modes apply the Phase 20G modality-aware ordering. Reporting only \u2014 no real "
    "search ordering is changed here.";

std::optional<double> mean3(const std::vector<double>& values) {
  // Without this check an empty list would divide 0.0 by 0 and give NaN. For 1, 2 and 2 the result
  // is 1.667.
  if (values.empty()) return std::nullopt;
  const double sum = std::accumulate(values.begin(), values.end(), 0.0);
  return util::round_half_even(sum / static_cast<double>(values.size()), 3);
}

Json ModeStat::to_json() const {
  Json out = Json::object();
  out["ranking_mode"] = ranking_mode;
  out["total_cases"] = total_cases;
  out["available"] = available;
  out["passed"] = passed;
  out["average_rank"] = util::or_null(average_rank);
  return out;
}

// The pointer refers into stats, so it is valid only until that vector changes; an unknown mode
// gives null.
const ModeStat* ModeComparison::stat(const std::string& mode) const {
  for (const auto& s : stats) {
    if (s.ranking_mode == mode) return &s;
  }
  return nullptr;
}

search::OrderedMap<std::string, std::optional<double>> ModeComparison::deltas() const {
  search::OrderedMap<std::string, std::optional<double>> out;
  const ModeStat* base = stat(baseline_mode);
  for (const auto& s : stats) {
    if (s.ranking_mode == baseline_mode) continue;
    // A mode keeps its entry even when no difference can be formed, either because the baseline
    // has no stats or because one side found nothing. Otherwise averages of 2.0 against a baseline
    // of 3.5 give -1.5.
    if (!base || !base->average_rank || !s.average_rank) {
      out.insert_or_assign(s.ranking_mode, std::nullopt);
    } else {
      out.insert_or_assign(s.ranking_mode,
                          util::round_half_even(*s.average_rank - *base->average_rank, 3));
    }
  }
  return out;
}

Json ModeComparison::deltas_json() const {
  Json out = Json::object();
  for (const auto& [mode, delta] : deltas()) out[mode] = util::or_null(delta);
  return out;
}

Json ModeComparison::to_json() const {
  Json out = Json::object();
  out["suite_name"] = suite_name;
  out["suite_source_path"] = suite_source_path;
  out["search_window"] = search_window;
  out["baseline_mode"] = baseline_mode;
  out["experimental"] = experimental;
  out["note"] = note;
  Json modes = Json::array();
  for (const auto& s : stats) modes.push_back(s.to_json());
  out["modes"] = std::move(modes);
  out["deltas"] = deltas_json();
  Json ranks = Json::object();
  for (const auto& [case_id, by_mode] : per_case_ranks) {
    Json m = Json::object();
    // A case the mode did not find is written as an explicit null, so its key stays in the output.
    for (const auto& [mode, rank] : by_mode) m[mode] = rank ? Json(*rank) : Json(nullptr);
    ranks[case_id] = std::move(m);
  }
  out["per_case_ranks"] = std::move(ranks);
  return out;
}

ModeComparison compare_ranking_modes(const BenchmarkSuite& suite, db::Connection& conn,
                                     search::SearchFusionEngine* engine,
                                     std::shared_ptr<vision::VisionProvider> vision,
                                     const std::vector<std::string>& modes,
                                     std::int64_t search_window) {
  std::vector<std::string> run_modes;
  for (const auto& m : modes) {
    std::string normal = search::normalize_ranking_mode(m);
    // Compared after normalising, so two inputs with the same normal form run only once.
    if (std::find(run_modes.begin(), run_modes.end(), normal) == run_modes.end()) {
      run_modes.push_back(std::move(normal));
    }
  }
  if (run_modes.empty()) run_modes.push_back(search::kClassic);

  std::unique_ptr<search::SearchFusionEngine> own;
  if (!engine) {
    own = build_benchmark_engine(std::move(vision));
    engine = own.get();
  }
  ModeComparison cmp;
  cmp.suite_name = suite.suite;
  cmp.suite_source_path = suite.source_path;
  cmp.search_window = search_window;
  // The order of the caller's list matters, because its first mode becomes the baseline.
  cmp.baseline_mode = run_modes.front();
  // Creates an entry for each case id up front; the at() call in the loop below relies on it.
  for (const auto& c : suite.cases) cmp.per_case_ranks.insert_or_assign(c.id, {});
  for (const auto& mode : run_modes) {
    ModeStat stat;
    stat.ranking_mode = mode;
    stat.total_cases = static_cast<std::int64_t>(suite.cases.size());
    std::vector<double> found;
    for (const auto& c : suite.cases) {
      // Each mode searches afresh, so two modes over ten cases make twenty searches.
      const CaseOutcome o = run_case(c, conn, *engine, search_window, mode);
      cmp.per_case_ranks.at(c.id).insert_or_assign(mode, o.best_rank);
      // The average covers found cases only. Ranks 1 and 3 out of three cases give 2.0 with
      // available = 2, so read the average together with that count.
      if (o.best_rank) found.push_back(static_cast<double>(*o.best_rank));
      if (o.passed) ++stat.passed;
    }
    stat.available = static_cast<std::int64_t>(found.size());
    stat.average_rank = mean3(found);
    cmp.stats.push_back(std::move(stat));
  }
  return cmp;
}

}  // namespace lumatrove::benchmark
