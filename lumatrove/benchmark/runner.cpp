// The suite runner.
#include "lumatrove/benchmark/runner.h"

#include <algorithm>
#include <chrono>
#include <ostream>

#include "lumatrove/search/ranking.h"
#include "lumatrove/search/vision_search.h"
#include "lumatrove/util/quote.h"

namespace lumatrove::benchmark {

// Executes benchmark cases against a search engine and decides whether each one passes. run_case
// builds the request, searches, reorders the results if a mode other than "classic" is asked for,
// and lets find_best_match locate the expected file. run_suite_with repeats this in suite order
// with one engine, and run_suite does the same with a default engine it builds itself.
// outcomes_to_records then flattens the outcomes into plain records.
std::int64_t SuiteRunResult::passed_cases() const {
  return std::count_if(outcomes.begin(), outcomes.end(),
                       [](const CaseOutcome& o) { return o.passed; });
}

std::optional<BestMatch> find_best_match(const BenchmarkCase& benchmark_case,
                                         const std::vector<search::SearchResult>& results) {
  std::optional<BestMatch> best;
  for (std::size_t e = 0; e < benchmark_case.expected.size(); ++e) {
    for (std::size_t r = 0; r < results.size(); ++r) {
      if (!is_match(results[r], benchmark_case.expected[e].file)) continue;
      // Ranks start at 1, while result_index stays a 0-based index into the results.
      const auto rank = static_cast<std::int64_t>(r + 1);
      // The strict comparison lets the earlier expected entry win a tie. If entry 0 matches at
      // rank 4 and entry 1 at rank 2, the outcome is rank 2, entry 1, result index 1.
      if (!best || rank < best->rank) best = BestMatch{rank, e, r};
      // Results are in rank order, so the first hit is the best this entry can get.
      break;
    }
  }
  return best;
}

search::SearchRequest build_search_request(const BenchmarkCase& benchmark_case,
                                           std::int64_t limit) {
  search::SearchRequest request;
  request.query = benchmark_case.query;
  request.limit = limit;
  request.offset = 0;
  // Text mode only switches vision off and leaves the other sources at the request's defaults,
  // while vision mode switches the listed sources off and vision on.
  if (benchmark_case.search_mode == "text") {
    request.enable_vision = false;
  } else if (benchmark_case.search_mode == "vision") {
    request.enable_filename = false;
    request.enable_ocr = false;
    request.enable_gps = false;
    request.enable_audio = false;
    request.enable_archive = false;
    request.enable_vision = true;
  } else {
    // Any other mode stops the run with an error instead of searching with default sources.
    throw ValueError("Unsupported search_mode at execution time: " +
                     util::py_repr(benchmark_case.search_mode));
  }
  return request;
}

std::unique_ptr<search::SearchFusionEngine> build_benchmark_engine(
    std::shared_ptr<vision::VisionProvider> vision) {
  return search::build_default_engine(
      std::make_shared<search::VisionSearchProvider>(std::move(vision)));
}

CaseOutcome run_case(const BenchmarkCase& benchmark_case, db::Connection& conn,
                     search::SearchFusionEngine& engine, std::int64_t search_window,
                     const std::string& ranking_mode) {
  const auto start = std::chrono::steady_clock::now();
  // Widened when needed so that a result at the case's largest acceptable rank can still be
  // returned.
  const std::int64_t window = std::max(search_window, benchmark_case.max_acceptable_rank());
  std::vector<search::SearchResult> results =
      engine.search(conn, build_search_request(benchmark_case, window));
  // An exact text comparison, so the caller passes the mode in its normalised form. "classic"
  // keeps the engine's order untouched.
  if (ranking_mode != "classic") {
    // Reordering comes before the matching, so best_rank reflects the chosen mode, and inside the
    // timed span, so elapsed_ms includes its cost.
    results = search::apply_ranking_mode(benchmark_case.query, results, ranking_mode).results;
  }
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  CaseOutcome outcome;
  // A copy, so the outcome does not depend on the suite staying alive.
  outcome.benchmark_case = benchmark_case;
  outcome.elapsed_ms = elapsed;
  if (const auto best = find_best_match(benchmark_case, results)) {
    const ExpectedResult& entry = benchmark_case.expected[best->entry_index];
    outcome.best_rank = best->rank;
    outcome.best_match_file = entry.file;
    outcome.best_match_score = results[best->result_index].score;
    // Judged by the limit of the entry that matched best, not by the case's maximum: rank 3 passes
    // an entry limit of 5 and fails a limit of 1. Without a match, passed is not set here.
    outcome.passed = best->rank <= entry.acceptable_rank;
  }
  return outcome;
}

SuiteRunResult run_suite_with(const BenchmarkSuite& suite, db::Connection& conn,
                              search::SearchFusionEngine& engine, std::int64_t search_window,
                              const std::string& ranking_mode, std::ostream* out) {
  SuiteRunResult result;
  result.suite = suite;
  for (const auto& c : suite.cases) {
    CaseOutcome outcome = run_case(c, conn, engine, search_window, ranking_mode);
    if (out) {
      *out << "  [" << (outcome.passed ? "PASS" : "FAIL") << "] " << c.id << ": \"" << c.query
           << "\" -> rank "
           << (outcome.best_rank ? std::to_string(*outcome.best_rank) : std::string("not found"))
           << '\n';
      // Flushed after each case so that progress shows during a long run.
      out->flush();
    }
    result.outcomes.push_back(std::move(outcome));
  }
  return result;
}

SuiteRunResult run_suite(const BenchmarkSuite& suite, db::Connection& conn,
                         std::shared_ptr<vision::VisionProvider> vision,
                         std::int64_t search_window, const std::string& ranking_mode,
                         std::ostream* out) {
  // The engine must stay alive for the whole call below, which only borrows it.
  const auto engine = build_benchmark_engine(std::move(vision));
  return run_suite_with(suite, conn, *engine, search_window, ranking_mode, out);
}

std::vector<CaseResultRecord> outcomes_to_records(const std::vector<CaseOutcome>& outcomes) {
  std::vector<CaseResultRecord> records;
  records.reserve(outcomes.size());
  for (const auto& o : outcomes) {
    CaseResultRecord r;
    r.case_id = o.benchmark_case.id;
    r.query = o.benchmark_case.query;
    r.search_mode = o.benchmark_case.search_mode;
    r.passed = o.passed;
    r.best_rank = o.best_rank;
    r.best_match_file = o.best_match_file;
    r.best_match_score = o.best_match_score;
    // This is the largest limit in the case, which can be higher than the entry limit that decided
    // `passed`, so do not recompute the pass from this field.
    r.acceptable_rank = o.benchmark_case.max_acceptable_rank();
    r.elapsed_ms = o.elapsed_ms;
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace lumatrove::benchmark
