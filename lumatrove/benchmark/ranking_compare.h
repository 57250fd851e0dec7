// Runs one suite under several ranking modes with the suite runner and collects each mode's
// ranks. Reporting only: no search ordering, history or suite is changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/benchmark/runner.h"
#include "lumatrove/search/ordered_map.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::benchmark {

extern const char* const kComparisonNote;

struct ModeStat {
  std::string ranking_mode;
  std::int64_t total_cases = 0;
  std::int64_t available = 0;
  std::int64_t passed = 0;
  std::optional<double> average_rank;  // to 3 decimals

  Json to_json() const;
};

// Case id -> mode -> best rank (nothing when unfound).
using PerCaseRanks =
    search::OrderedMap<std::string, search::OrderedMap<std::string, std::optional<std::int64_t>>>;

struct ModeComparison {
  std::string suite_name;
  std::string suite_source_path;
  std::int64_t search_window = kDefaultSearchWindow;
  std::string baseline_mode;
  std::vector<ModeStat> stats;
  PerCaseRanks per_case_ranks;
  bool experimental = true;
  std::string note = kComparisonNote;

  const ModeStat* stat(const std::string& mode) const;
  // Each non-baseline mode -> its average rank minus the baseline's, to 3 decimals.
  search::OrderedMap<std::string, std::optional<double>> deltas() const;
  Json deltas_json() const;
  Json to_json() const;
};

// Normalises the modes (repeats dropped, empty -> "classic"; ValueError for an unknown one before
// any search), then runs every case once per mode. Without `engine` one default engine over
// `vision` serves every mode and case. Errors of the engine propagate.
ModeComparison compare_ranking_modes(const BenchmarkSuite& suite, db::Connection& conn,
                                     search::SearchFusionEngine* engine = nullptr,
                                     std::shared_ptr<vision::VisionProvider> vision = nullptr,
                                     const std::vector<std::string>& modes = {"classic",
                                                                              "intent_aware"},
                                     std::int64_t search_window = kDefaultSearchWindow);

// The mean of `values` to 3 decimals (ties to even), or nothing for none.
std::optional<double> mean3(const std::vector<double>& values);

}  // namespace lumatrove::benchmark
