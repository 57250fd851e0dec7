// The pairwise report of two ranking modes on a suite: per case improved, worsened, unchanged or
// unavailable, with averages, top-k churn and a verdict, as JSON and CSV.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/benchmark/ranking_compare.h"

namespace lumatrove::benchmark {

inline constexpr const char* kImproved = "improved";
inline constexpr const char* kWorsened = "worsened";
inline constexpr const char* kUnchanged = "unchanged";
inline constexpr const char* kUnavailable = "unavailable";
inline constexpr std::array<const char*, 4> kValidSortKeys = {"delta", "case", "baseline",
                                                              "candidate"};
extern const char* const kModeReportNote;

// "unavailable" when either rank is missing, else by which is smaller.
std::string classify_delta(std::optional<std::int64_t> baseline_rank,
                           std::optional<std::int64_t> candidate_rank);

struct CaseModeDelta {
  std::string case_id;
  std::string query;
  std::string search_mode;
  std::optional<std::int64_t> baseline_rank;
  std::optional<std::int64_t> candidate_rank;
  std::optional<std::int64_t> delta;  // baseline minus candidate
  std::string classification;
  bool entered_top_k = false;
  bool left_top_k = false;

  Json to_json() const;
};

struct ModeReportSummary {
  std::int64_t total_cases = 0;
  std::int64_t improved = 0;
  std::int64_t worsened = 0;
  std::int64_t unchanged = 0;
  std::int64_t unavailable = 0;
  std::int64_t available = 0;
  std::optional<double> baseline_average_rank;
  std::optional<double> candidate_average_rank;
  std::optional<double> average_rank_delta;
  std::optional<double> average_improvement;
  std::optional<double> average_degradation;
  std::int64_t net_rank_delta = 0;
  std::int64_t top_k = 5;
  std::int64_t top_k_gained = 0;
  std::int64_t top_k_lost = 0;
  std::string verdict = "neutral";

  Json to_json() const;
};

struct ModeReport {
  std::string suite_name;
  std::string suite_source_path;
  std::string baseline_mode;
  std::string candidate_mode;
  std::int64_t top_k = 5;
  std::int64_t search_window = kDefaultSearchWindow;
  std::vector<CaseModeDelta> cases;
  bool experimental = true;
  std::string note = kModeReportNote;

  ModeReportSummary summary() const;
  std::vector<CaseModeDelta> sorted_cases(const std::string& sort_key = "delta",
                                          bool reverse = false) const;
  Json to_json() const;
  // Header and one row per case in sorted_cases(sort_key) order; every row ends with CR LF.
  std::string to_csv(const std::string& sort_key = "delta") const;
};

// The report of `candidate` against `baseline` (defaults: the comparison's baseline, and the first
// other mode it ran, else the baseline itself); top_k below 1 counts as 1.
ModeReport build_mode_report(const ModeComparison& comparison, const BenchmarkSuite& suite,
                             const std::optional<std::string>& baseline = std::nullopt,
                             const std::optional<std::string>& candidate = std::nullopt,
                             std::int64_t top_k = 5);

// A sorted copy (an unknown key sorts by "delta"); `reverse` turns the whole order over.
std::vector<CaseModeDelta> sort_case_deltas(const std::vector<CaseModeDelta>& cases,
                                            const std::string& sort_key = "delta",
                                            bool reverse = false);

}  // namespace lumatrove::benchmark
