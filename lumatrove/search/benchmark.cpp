// The fixed-corpus search benchmark.
#include "lumatrove/search/benchmark.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::search {

// Measures a search engine by running a list of queries one after another and recording time,
// scores, sources and first file names for each. The list below stands in when the caller brings
// no queries. Each query yields one row in a report, in list order, and a row gets precision
// values only if the ground truth has labels for that exact query text. The report then renders
// itself from the stored rows as a text table or as JSON, without searching again.
const std::array<const char*, 30> kBenchmarkCorpus = {
    "coffee",   "birthday", "family dinner", "vacation",   "beach",         "dog",
    "baby",     "contract", "invoice",       "tax",        "passport",      "receipt",
    "resume",   "report",   "paris",         "airport",    "hotel",         "london",
    "sunrise",  "portrait", "wedding",       "graduation", "horse riding",  "magic castle",
    "dad on set", "mountain lake", "greatest hits", "soundtrack", "project files", "source code"};

namespace {

// The logger is made on first use, so it does not depend on the initialisation order of other
// static objects.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.benchmark");
  return logger;
}

using Clock = std::chrono::steady_clock;

// The steady clock keeps a change of the system time from distorting a measurement; fractions of a
// millisecond are kept.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Compares paths exactly and divides by k even when fewer results came back: three results, all
// relevant, give 3 / 5 = 0.6 at k = 5. The value is always present, so the caller must decide
// beforehand whether a query has labels at all, and k must not be zero.
std::optional<double> precision_at(const std::vector<SearchResult>& results,
                                   const std::vector<std::string>& relevant, std::size_t k) {
  std::size_t hits = 0;
  for (std::size_t i = 0; i < results.size() && i < k; ++i) {
    if (std::find(relevant.begin(), relevant.end(), results[i].path) != relevant.end()) ++hits;
  }
  return static_cast<double>(hits) / static_cast<double>(k);
}

}  // namespace

std::string BenchmarkQueryResult::sources_summary() const {
  return sources_seen.empty() ? std::string("none") : util::join(sources_seen, ", ");
}

std::string BenchmarkReport::summary() const {
  std::vector<std::string> lines;
  const std::string rule(44, '=');
  const std::string dashes(44, '-');
  lines.push_back("Lumatrove Search Benchmark");
  lines.push_back(rule);
  lines.push_back(util::cp_pad_right("Query", 20) + "  " + util::cp_pad_left("N", 5) + "  " +
                  util::cp_pad_left("Max", 5) + "  " + util::cp_pad_left("Mean", 5) + "  " +
                  util::cp_pad_left("ms", 6) + "  Sources");
  lines.push_back(dashes);
  std::int64_t with_results = 0;
  std::vector<double> p5, p10;
  for (const auto& q : queries) {
    if (q.total_results > 0) ++with_results;
    // A dash sets a query without results apart from one whose scores really are 0.00.
    const std::string max = q.total_results ? util::format_fixed(q.max_score, 2) : "\u2014";
    const std::string mean = q.total_results ? util::format_fixed(q.mean_score, 2) : "\u2014";
    lines.push_back(util::cp_pad_right(q.query, 20) + "  " +
                    util::cp_pad_left(std::to_string(q.total_results), 5) + "  " +
                    util::cp_pad_left(max, 5) + "  " + util::cp_pad_left(mean, 5) + "  " +
                    util::cp_pad_left(util::format_fixed(q.elapsed_ms, 0), 5) + "  " +
                    q.sources_summary());
    // Queries without labels stay out of the means altogether instead of counting as 0.
    if (q.precision_at_5) p5.push_back(*q.precision_at_5);
    if (q.precision_at_10) p10.push_back(*q.precision_at_10);
  }
  lines.push_back(dashes);
  lines.push_back("Queries with results: " + std::to_string(with_results) + " / " +
                  std::to_string(queries.size()));
  // The total also covers the work between searches, so this average can lie slightly above the
  // mean of the rows' own times. An empty report gives 0 instead of a division by zero.
  const double avg =
      queries.empty() ? 0.0 : total_elapsed_ms / static_cast<double>(queries.size());
  lines.push_back("Avg query time:       " + util::format_fixed(avg, 0) + " ms");
  lines.push_back("Total time:           " + util::format_fixed(total_elapsed_ms, 0) + " ms");
  // run fills both precisions or neither, so testing one list is enough and n is the number of
  // labelled queries. Rows with 0.6 and 0.2 at five give a mean of 0.400.
  if (!p5.empty()) {
    auto mean = [](const std::vector<double>& v) {
      double s = 0.0;
      for (double x : v) s += x;
      return v.empty() ? 0.0 : s / static_cast<double>(v.size());
    };
    lines.emplace_back();
    lines.push_back("Precision@5  (mean): " + util::format_fixed(mean(p5), 3));
    lines.push_back("Precision@10 (mean): " + util::format_fixed(mean(p10), 3) + "  (n=" +
                    std::to_string(p10.size()) + ")");
  }
  return util::join(lines, "\n");
}

std::string BenchmarkReport::to_json() const {
  Json out = Json::object();
  out["total_elapsed_ms"] = total_elapsed_ms;
  Json list = Json::array();
  for (const auto& q : queries) {
    Json item = Json::object();
    item["query"] = q.query;
    item["elapsed_ms"] = q.elapsed_ms;
    item["total_results"] = q.total_results;
    item["mean_score"] = q.mean_score;
    item["max_score"] = q.max_score;
    item["sources_seen"] = q.sources_seen;
    item["top_filenames"] = q.top_filenames;
    // An absent precision becomes null, so every query object has the same keys and a reader can
    // tell "no labels" from a precision of 0.
    item["precision_at_5"] = util::or_null(q.precision_at_5);
    item["precision_at_10"] = util::or_null(q.precision_at_10);
    list.push_back(std::move(item));
  }
  out["queries"] = std::move(list);
  util::DumpOptions options;
  options.indent = 2;
  return util::dumps(out, options);
}

// The engine is held by reference and must outlive this object, while the labels are owned here.
SearchBenchmark::SearchBenchmark(SearchFusionEngine& engine, GroundTruth ground_truth)
    : engine_(engine), ground_truth_(std::move(ground_truth)) {}

BenchmarkReport SearchBenchmark::run(db::Connection& conn,
                                     const std::optional<std::vector<std::string>>& queries,
                                     std::int64_t limit, bool enable_vision) {
  std::vector<std::string> list;
  if (queries && !queries->empty()) {
    list = *queries;
  } else {
    list.assign(kBenchmarkCorpus.begin(), kBenchmarkCorpus.end());
  }
  BenchmarkReport report;
  const auto overall = Clock::now();
  for (const auto& query : list) {
    const auto start = Clock::now();
    SearchRequest request;
    request.query = query;
    // Precision at 10 needs up to ten results to look at; with a limit of 3 it could never exceed
    // 0.3.
    request.limit = std::max<std::int64_t>(limit, 10);
    request.enable_vision = enable_vision;
    std::vector<SearchResult> results;
    // A failed query still gets a row with its elapsed time, zero results and, if labelled, a
    // precision of 0. Anything thrown that is not a std::exception ends the run.
    try {
      results = engine_.search(conn, request);
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "benchmark search", query, "counted as no results",
                                  logging::Level::WARNING);
      results.clear();
    }
    BenchmarkQueryResult q;
    q.query = query;
    // Taken before the statistics below, so that their cost is not charged to the search.
    q.elapsed_ms = ms_since(start);
    q.total_results = static_cast<std::int64_t>(results.size());
    if (!results.empty()) {
      // The maximum starts from a real score, not from 0, and so stays right if all scores are
      // negative. Scores 1.0, 0.5 and 0.25 give a mean of 1.75 / 3, stored as 0.5833, and a
      // maximum of 1.0.
      double sum = 0.0, best = results.front().score;
      for (const auto& r : results) {
        sum += r.score;
        best = std::max(best, r.score);
      }
      q.mean_score = util::round_half_even(sum / static_cast<double>(results.size()), 4);
      q.max_score = util::round_half_even(best, 4);
    }
    // The set drops sources repeated across results and supplies the sorted order.
    std::set<std::string> sources;
    for (const auto& r : results) sources.insert(r.matched_sources.begin(), r.matched_sources.end());
    q.sources_seen.assign(sources.begin(), sources.end());
    for (std::size_t i = 0; i < results.size() && i < 5; ++i) {
      q.top_filenames.push_back(results[i].filename);
    }
    // An empty label list is treated like a missing one: precision stays absent, where a computed
    // 0 would pull down the report's means.
    if (const auto it = ground_truth_.find(query); it != ground_truth_.end() && !it->second.empty()) {
      q.precision_at_5 = precision_at(results, it->second, 5);
      q.precision_at_10 = precision_at(results, it->second, 10);
    }
    report.queries.push_back(std::move(q));
  }
  report.total_elapsed_ms = ms_since(overall);
  return report;
}

}  // namespace lumatrove::search
