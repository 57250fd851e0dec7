// Runs the cases of a benchmark suite against the catalog with the ordinary fusion engine and
// scores each case against its expected entries. Measures only; writes nothing.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/benchmark/loader.h"
#include "lumatrove/search/fusion.h"

namespace lumatrove::vision {
class VisionProvider;
}

namespace lumatrove::benchmark {

inline constexpr std::int64_t kDefaultSearchWindow = 50;

struct CaseOutcome {
  BenchmarkCase benchmark_case;
  bool passed = false;
  std::optional<std::int64_t> best_rank;  // 1-based
  std::optional<std::string> best_match_file;  // the expected entry's text that gave the rank
  std::optional<double> best_match_score;
  double elapsed_ms = 0.0;
};

struct SuiteRunResult {
  BenchmarkSuite suite;
  std::vector<CaseOutcome> outcomes;

  std::int64_t total_cases() const { return static_cast<std::int64_t>(outcomes.size()); }
  std::int64_t passed_cases() const;
};

// What the history store keeps of one case of a run.
struct CaseResultRecord {
  std::string case_id;
  std::string query;
  std::string search_mode;
  bool passed = false;
  std::optional<std::int64_t> best_rank;
  std::optional<std::string> best_match_file;
  std::optional<double> best_match_score;
  std::int64_t acceptable_rank = kDefaultAcceptableRank;
  double elapsed_ms = 0.0;
};

// The best match of a case in `results`: per expected entry in file order the first matching
// result; the smallest rank wins, the earlier entry on ties.
struct BestMatch {
  std::int64_t rank = 0;  // 1-based
  std::size_t entry_index = 0;
  std::size_t result_index = 0;
};
std::optional<BestMatch> find_best_match(const BenchmarkCase& benchmark_case,
                                         const std::vector<search::SearchResult>& results);

// The request of a case: the query as written, `limit`, offset 0; "text" switches every provider
// but vision on, "vision" only vision. Throws ValueError ("Unsupported search_mode at execution
// time: '<mode>'") for any other mode.
search::SearchRequest build_search_request(const BenchmarkCase& benchmark_case, std::int64_t limit);

// The default engine over `vision` (none: the vision source finds nothing).
std::unique_ptr<search::SearchFusionEngine> build_benchmark_engine(
    std::shared_ptr<vision::VisionProvider> vision = nullptr);

// Runs one case with `engine` on `conn` (used, never opened or closed): the window widened to the
// case's largest acceptable rank, the results reordered by `ranking_mode` unless it is exactly
// "classic", then scored. Errors of the engine propagate.
CaseOutcome run_case(const BenchmarkCase& benchmark_case, db::Connection& conn,
                     search::SearchFusionEngine& engine,
                     std::int64_t search_window = kDefaultSearchWindow,
                     const std::string& ranking_mode = "classic");

// Runs every case in order with one engine, writing one progress line per case to `out` when
// given. The first overload builds the default engine over `vision`.
SuiteRunResult run_suite(const BenchmarkSuite& suite, db::Connection& conn,
                         std::shared_ptr<vision::VisionProvider> vision = nullptr,
                         std::int64_t search_window = kDefaultSearchWindow,
                         const std::string& ranking_mode = "classic", std::ostream* out = nullptr);
SuiteRunResult run_suite_with(const BenchmarkSuite& suite, db::Connection& conn,
                              search::SearchFusionEngine& engine, std::int64_t search_window,
                              const std::string& ranking_mode, std::ostream* out);

// One record per outcome, in order; `acceptable_rank` is the case's largest.
std::vector<CaseResultRecord> outcomes_to_records(const std::vector<CaseOutcome>& outcomes);

}  // namespace lumatrove::benchmark
