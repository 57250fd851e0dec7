// Trend reports over the benchmark history: a suite's runs in time order, two runs case by case,
// and every run grouped by ranking mode. Read only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/benchmark/storage.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::benchmark {

inline constexpr const char* kUnspecifiedMode = "unspecified";
extern const char* const kModeHistoryNote;

// "ranking_mode=<mode>", then "; " and the trimmed extra when it holds more than white space.
std::string format_run_notes(const std::string& ranking_mode,
                             const std::optional<std::string>& extra = std::nullopt);
// The lower-cased mode of the first marker in the notes, or "unspecified".
std::string parse_ranking_mode_from_notes(const std::optional<std::string>& notes);

struct RunTrendPoint {
  std::int64_t run_id = 0;
  std::string run_at;
  std::string suite_name;
  std::optional<std::string> lumatrove_version;
  std::string ranking_mode;
  std::int64_t total_cases = 0;
  std::int64_t passed_cases = 0;
  std::optional<double> pass_rate;
  std::optional<double> average_best_rank;  // to 3 places
  std::optional<std::string> notes;

  Json to_json() const;
};

struct SuiteTrendSummary {
  std::int64_t runs = 0;
  std::optional<std::int64_t> first_run_id;
  std::optional<std::int64_t> last_run_id;
  std::optional<double> pass_rate_delta;
  std::optional<double> average_rank_delta;
  std::optional<double> best_pass_rate;
  std::optional<double> worst_pass_rate;
  std::string direction = "flat";

  Json to_json() const;
};

struct SuiteTrend {
  std::string suite_name;
  std::vector<RunTrendPoint> points;  // oldest first

  SuiteTrendSummary summary() const;
  Json to_json() const;
};

struct CaseRunDelta {
  std::string case_id;
  std::string query;
  std::optional<std::int64_t> rank_a;
  std::optional<std::int64_t> rank_b;
  std::optional<std::int64_t> delta;  // A minus B
  std::string classification;
  std::optional<bool> passed_a;
  std::optional<bool> passed_b;

  Json to_json() const;
};

struct RunComparisonSummary {
  std::int64_t improved = 0;
  std::int64_t worsened = 0;
  std::int64_t unchanged = 0;
  std::int64_t unavailable = 0;
  std::optional<double> pass_rate_delta;
  std::optional<double> average_rank_delta;
  std::int64_t passed_delta = 0;

  Json to_json() const;
};

struct RunComparison {
  RunTrendPoint run_a;
  RunTrendPoint run_b;
  std::vector<CaseRunDelta> cases;

  RunComparisonSummary summary() const;
  Json to_json() const;
};

struct ModeHistoryStat {
  std::string ranking_mode;
  std::int64_t runs = 0;
  std::optional<double> average_pass_rate;
  std::optional<double> average_of_avg_rank;
  std::int64_t total_cases = 0;
  std::int64_t total_passed = 0;

  Json to_json() const;
};

struct ModeHistoryReport {
  std::optional<std::string> suite_name;
  std::vector<ModeHistoryStat> stats;

  Json to_json() const;
};

// The point of one stored run (its case rows give the average best rank).
RunTrendPoint point_for_run(db::Connection& conn, const HistoryRun& run);
// The suite's runs oldest first (only the newest `limit` when at least 1); empty without runs.
SuiteTrend compute_suite_trend(db::Connection& conn, const std::string& suite_name,
                               std::optional<std::int64_t> limit = std::nullopt);
// Run A against run B, case by case; nothing when either run does not exist.
std::optional<RunComparison> compare_runs(db::Connection& conn, std::int64_t run_id_a,
                                          std::int64_t run_id_b);
// The runs of the suite (every run without a name) grouped by ranking mode: most runs first,
// then by mode name.
ModeHistoryReport compare_modes_across_history(
    db::Connection& conn, const std::optional<std::string>& suite_name = std::nullopt);

}  // namespace lumatrove::benchmark
