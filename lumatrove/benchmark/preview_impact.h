// Whether the diagnostic ranking preview would move each suite case's expected result up or down.
// Reporting only: the preview is never applied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/benchmark/runner.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::benchmark {

extern const char* const kPreviewImpactNote;

struct CasePreviewImpact {
  std::string case_id;
  std::string query;
  std::string search_mode;
  std::optional<std::string> expected_file;
  std::optional<std::string> matched_file;
  std::optional<std::int64_t> matched_file_id;
  std::optional<std::int64_t> actual_rank;
  std::optional<std::int64_t> preview_rank;
  std::optional<std::int64_t> rank_delta;  // actual minus preview
  std::int64_t acceptable_rank = kDefaultAcceptableRank;
  std::string impact;
  std::string modality_hint;
  std::string confidence;
  bool conservative = true;
  std::string adjustment_reason;
  std::optional<double> diagnostic_boost;
  double elapsed_ms = 0.0;

  // The fields in order (boost to 4 places, time to 1), then "experimental": true.
  Json to_json() const;
};

struct PreviewImpactSummary {
  std::int64_t total_cases = 0;
  std::int64_t improved = 0;
  std::int64_t worsened = 0;
  std::int64_t unchanged = 0;
  std::int64_t unavailable = 0;
  std::int64_t available = 0;
  std::optional<double> average_actual_rank;
  std::optional<double> average_preview_rank;
  std::int64_t net_rank_delta = 0;
  std::int64_t entered_top_k = 0;
  std::int64_t left_top_k = 0;
  std::int64_t top_k = 5;
  std::string verdict = "neutral";

  Json to_json() const;
};

struct SuitePreviewImpact {
  std::string suite_name;
  std::string suite_source_path;
  std::int64_t top_k = 5;
  std::int64_t search_window = kDefaultSearchWindow;
  std::vector<CasePreviewImpact> cases;
  bool experimental = true;
  std::string note = kPreviewImpactNote;

  PreviewImpactSummary summary() const;
  Json to_json() const;
};

// One case: the actual rank as the runner finds it (engine order) and that file's preview rank.
// Errors of the engine, the classifier or the preview propagate.
CasePreviewImpact evaluate_case_preview_impact(const BenchmarkCase& benchmark_case,
                                               db::Connection& conn,
                                               search::SearchFusionEngine& engine,
                                               std::int64_t top_k = 5,
                                               std::int64_t search_window = kDefaultSearchWindow);

// Every case in order with one engine (the default engine over `vision` unless one is given).
SuitePreviewImpact evaluate_suite_preview_impact(
    const BenchmarkSuite& suite, db::Connection& conn, search::SearchFusionEngine* engine = nullptr,
    std::shared_ptr<vision::VisionProvider> vision = nullptr, std::int64_t top_k = 5,
    std::int64_t search_window = kDefaultSearchWindow);

}  // namespace lumatrove::benchmark
