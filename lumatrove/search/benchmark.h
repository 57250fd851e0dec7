// The fixed-corpus search benchmark: 30 everyday queries against a real catalog, with counts,
// scores, contributing sources, first file names and times per query, and precision when a label
// map is given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/search/evaluation.h"
#include "lumatrove/search/fusion.h"

namespace lumatrove::search {

extern const std::array<const char*, 30> kBenchmarkCorpus;

struct BenchmarkQueryResult {
  std::string query;
  double elapsed_ms = 0.0;
  std::int64_t total_results = 0;
  double mean_score = 0.0;  // 4 places; 0.0 without results
  double max_score = 0.0;   // 4 places; 0.0 without results
  std::vector<std::string> sources_seen;   // sorted
  std::vector<std::string> top_filenames;  // first 5
  std::optional<double> precision_at_5;
  std::optional<double> precision_at_10;

  // The sources joined by ", ", or "none".
  std::string sources_summary() const;
};

struct BenchmarkReport {
  std::vector<BenchmarkQueryResult> queries;
  double total_elapsed_ms = 0.0;

  // The text report (title, table, totals, precision means when any query has labels).
  std::string summary() const;
  // The JSON report, two-space indentation, non-ASCII escaped.
  std::string to_json() const;
};

class SearchBenchmark {
 public:
  explicit SearchBenchmark(SearchFusionEngine& engine, GroundTruth ground_truth = {});

  // Runs the queries (nothing or empty: kBenchmarkCorpus) with a limit of at least 10. An engine
  // error on one query counts as no results (logged); the run goes on.
  BenchmarkReport run(db::Connection& conn, const std::optional<std::vector<std::string>>& queries,
                      std::int64_t limit = 10, bool enable_vision = false);

 private:
  SearchFusionEngine& engine_;
  GroundTruth ground_truth_;
};

}  // namespace lumatrove::search
