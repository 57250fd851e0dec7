// Search evaluation, weight sweeps and the comparison of score calibrations.
#include "lumatrove/search/evaluation.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

// Scores a search engine by running queries and comparing the ranked result paths with known
// relevant ones, which gives precision, reciprocal rank and each provider's share of the result
// slots. SearchEvaluator does the core work: run_query fetches results, evaluate scores them, and
// ContributionTally gathers the provider counts. WeightSweeper and compare_calibrations sit on
// top, building a new engine for each weight combination or strategy, handing it to an evaluator
// and stable-sorting the outcomes by a metric. Failures derived from std::exception are logged and
// absorbed at each level, so one bad query or combination does not end a run.
const std::array<const char*, 50> kEvaluationCorpus = {
    "coffee",        "birthday",   "family dinner",   "vacation", "beach",       "dog",
    "baby",          "christmas",  "graduation",      "wedding",  "contract",    "invoice",
    "tax",           "passport",   "receipt",         "resume",   "report",      "statement",
    "certificate",   "agreement",  "paris",           "airport",  "hotel",       "london",
    "tokyo",         "new york",   "beach resort",    "mountain", "sunrise",     "portrait",
    "landscape",     "sunset",     "black and white", "candid",   "selfie",      "horse riding",
    "magic castle",  "dad on set", "mountain lake",   "theatre",  "crowd",       "architecture",
    "greatest hits", "soundtrack", "live concert",    "acoustic", "album cover", "project files",
    "source code",   "backup",
};

// The order here has to match the index order in weights_from_grid, because the sweep takes only
// the number of fields from this array and fills the weights by position.
const std::array<const char*, 6> kSweepFields = {"filename", "ocr",    "gps",
                                                 "audio",    "vision", "archive"};

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.evaluation");
  return logger;
}

const std::vector<double> kDefaultSweepValues = {0.3, 0.6, 1.0, 1.5};

// Entries ordered by value, largest first; ties keep their first-seen order.
template <class V>
std::vector<std::pair<std::string, V>> largest_first(const OrderedMap<std::string, V>& values) {
  std::vector<std::pair<std::string, V>> sorted(values.begin(), values.end());
  // The strict comparison makes equal values equivalent, and the stable sort then leaves them in
  // map order, so repeated summaries of the same data list tied providers alike.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

// Slot and per-source counts over the first `top_k` results.
struct ContributionTally {
  std::int64_t slots = 0;
  OrderedMap<std::string, std::int64_t> counts;

  // Every result within the cut adds one slot, even one without matched sources, while each of its
  // sources adds one count. A top_k of zero or less adds nothing. Two results matched by filename
  // and ocr, and by filename alone, give 2 slots, filename 2 and ocr 1.
  void add(const std::vector<SearchResult>& results, std::int64_t top_k) {
    const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(0, top_k));
    for (std::size_t i = 0; i < results.size() && i < n; ++i) {
      ++slots;
      for (const auto& source : results[i].matched_sources) {
        const std::int64_t* seen = counts.find(source);
        counts.insert_or_assign(source, (seen ? *seen : 0) + 1);
      }
    }
  }

  // Divides by the slots actually filled, not by top_k times the queries. With 2 slots, filename 2
  // and ocr 1 become 1.0 and 0.5; the fractions can add up to more than 1 because several
  // providers may share one result. No slots gives an empty map rather than a division by zero.
  OrderedMap<std::string, double> fractions() const {
    OrderedMap<std::string, double> out;
    if (slots == 0) return out;
    for (const auto& [source, count] : counts) {
      out.insert_or_assign(source, static_cast<double>(count) / static_cast<double>(slots));
    }
    return out;
  }
};

// Any name other than the three precisions falls through to MRR. The WeightSweeper constructor
// rejects unknown names beforehand, so in a sweep only "mrr" reaches the last line.
double metric_value(const EvaluationMetrics& metrics, const std::string& name) {
  if (name == "precision_at_1") return metrics.precision_at_1;
  if (name == "precision_at_5") return metrics.precision_at_5;
  if (name == "precision_at_10") return metrics.precision_at_10;
  return metrics.mrr;
}

SearchWeights weights_from_grid(const std::array<double, 6>& values) {
  SearchWeights weights;
  weights.filename = values[0];
  weights.ocr = values[1];
  weights.gps = values[2];
  weights.audio = values[3];
  weights.vision = values[4];
  weights.archive = values[5];
  return weights;
}

}  // namespace

std::string EvaluationMetrics::summary() const {
  std::string text = "P@1:  " + util::format_fixed(precision_at_1, 3) + "\n" +
                     "P@5:  " + util::format_fixed(precision_at_5, 3) + "\n" +
                     "P@10: " + util::format_fixed(precision_at_10, 3) + "\n" +
                     "MRR:  " + util::format_fixed(mrr, 3) + "\n" +
                     "Queries evaluated: " + std::to_string(queries_evaluated) + "\n" +
                     "Queries with results: " + std::to_string(queries_with_results);
  // An evaluation that filled no slots has no fractions, so the heading is dropped along with the
  // list. The text has no trailing newline in either case, which is why the block starts with two.
  if (!source_contribution.empty()) {
    text += "\n\nSource contribution (top-10):";
    for (const auto& [source, fraction] : largest_first(source_contribution)) {
      text += "\n  " + util::cp_pad_right(source, 10) + ": " +
              util::format_fixed(fraction * 100.0, 1) + "%";
    }
  }
  return text;
}

std::string SourceContributionReport::summary() const {
  std::string text = "Provider contribution to top-" + std::to_string(top_k) + " results:";
  for (const auto& [source, fraction] : largest_first(contribution_fractions)) {
    text += "\n  " + util::cp_pad_right(source, 12) + ": " +
            util::format_fixed(fraction * 100.0, 1) + "%";
  }
  return text;
}

OrderedMap<std::string, double> WeightSweepResult::weights_dict() const {
  return {{"filename", weights.filename}, {"ocr", weights.ocr},       {"gps", weights.gps},
          {"audio", weights.audio},       {"vision", weights.vision}, {"archive", weights.archive}};
}

std::string CalibrationComparisonResult::one_line() const {
  return util::cp_pad_right(strategy_name, 10) +
         "  P@1=" + util::format_fixed(metrics.precision_at_1, 3) +
         "  P@5=" + util::format_fixed(metrics.precision_at_5, 3) +
         "  P@10=" + util::format_fixed(metrics.precision_at_10, 3) +
         "  MRR=" + util::format_fixed(metrics.mrr, 3);
}

// Only an absent list selects the corpus; a present but empty list is returned empty and leads to
// zero queries evaluated.
std::vector<std::string> resolve_queries(const QueryList& queries) {
  if (queries) return *queries;
  return {kEvaluationCorpus.begin(), kEvaluationCorpus.end()};
}

SearchEvaluator::SearchEvaluator(SearchFusionEngine& engine, GroundTruth ground_truth,
                                 std::int64_t top_k)
    : engine_(engine), ground_truth_(std::move(ground_truth)), top_k_(top_k) {}

std::vector<SearchResult> SearchEvaluator::run_query(db::Connection& conn, const std::string& query,
                                                     bool enable_vision) {
  SearchRequest request;
  request.query = query;
  // At least ten results are requested even for a smaller top_k, since evaluate reads ten
  // positions for P@10 and the reciprocal rank. The tally applies the real top_k afterwards.
  request.limit = std::max<std::int64_t>(top_k_, 10);
  request.enable_vision = enable_vision;
  try {
    return engine_.search(conn, request);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "evaluation search for " + util::py_repr(query),
                                "scored as no results");
    // An empty list keeps the query in the averages: evaluate still counts it as evaluated and
    // adds zero to every sum, so a failing engine lowers the means instead of shrinking the
    // sample.
    return {};
  }
}

EvaluationMetrics SearchEvaluator::evaluate(db::Connection& conn, const QueryList& queries,
                                            bool enable_vision) {
  EvaluationMetrics metrics;
  double p1 = 0.0, p5 = 0.0, p10 = 0.0, rr = 0.0;
  ContributionTally tally;
  for (const auto& query : resolve_queries(queries)) {
    const auto truth = ground_truth_.find(query);
    // Unlabelled queries are skipped before the search runs, so they cost nothing and do not enter
    // the divisor. The lookup needs the query text to equal the ground truth key exactly.
    if (truth == ground_truth_.end() || truth->second.empty()) continue;
    const auto& relevant = truth->second;
    const auto is_relevant = [&](const SearchResult& r) {
      return std::find(relevant.begin(), relevant.end(), r.path) != relevant.end();
    };
    const auto results = run_query(conn, query, enable_vision);
    ++metrics.queries_evaluated;
    if (!results.empty()) ++metrics.queries_with_results;

    if (!results.empty() && is_relevant(results[0])) p1 += 1.0;
    int hits_5 = 0, hits_10 = 0;
    double reciprocal = 0.0;
    // Positions are zero-based, so with relevant results at i = 1 and i = 6 the query gets P@1 0,
    // P@5 1/5 = 0.2, P@10 2/10 = 0.2 and a reciprocal rank of 1/2 = 0.5.
    for (std::size_t i = 0; i < results.size() && i < 10; ++i) {
      if (!is_relevant(results[i])) continue;
      if (i < 5) ++hits_5;
      ++hits_10;
      // Zero doubles as "no hit yet", which works because 1 / (i + 1) is above zero for every i;
      // later hits leave the first one's value in place.
      if (reciprocal == 0.0) reciprocal = 1.0 / static_cast<double>(i + 1);
    }
    // The divisors stay 5 and 10 however few results came back.
    p5 += hits_5 / 5.0;
    p10 += hits_10 / 10.0;
    rr += reciprocal;
    tally.add(results, top_k_);
  }
  // Returning the zeroed metrics here avoids dividing 0 by 0, which would put NaN into the means
  // and break the ordering used by the sorts on these values.
  if (metrics.queries_evaluated == 0) return metrics;
  const double n = static_cast<double>(metrics.queries_evaluated);
  metrics.precision_at_1 = p1 / n;
  metrics.precision_at_5 = p5 / n;
  metrics.precision_at_10 = p10 / n;
  metrics.mrr = rr / n;
  metrics.source_contribution = tally.fractions();
  return metrics;
}

SourceContributionReport SearchEvaluator::source_contribution_report(db::Connection& conn,
                                                                     const QueryList& queries,
                                                                     bool enable_vision) {
  const auto list = resolve_queries(queries);
  ContributionTally tally;
  for (const auto& query : list) tally.add(run_query(conn, query, enable_vision), top_k_);
  SourceContributionReport report;
  report.top_k = top_k_;
  // Counts all queries in the list, including those that failed or found nothing, although these
  // add no slots to the fractions.
  report.total_queries = static_cast<std::int64_t>(list.size());
  report.contribution_counts = tally.counts;
  report.contribution_fractions = tally.fractions();
  return report;
}

WeightSweeper::WeightSweeper(std::vector<std::shared_ptr<SearchProvider>> providers,
                             GroundTruth ground_truth, std::vector<double> sweep_values,
                             std::string rank_by, std::int64_t top_k)
    : providers_(std::move(providers)),
      ground_truth_(std::move(ground_truth)),
      sweep_values_(sweep_values.empty() ? kDefaultSweepValues : std::move(sweep_values)),
      rank_by_(std::move(rank_by)),
      top_k_(top_k) {
  // The check reads the member because the parameter has already been moved from at this point.
  if (rank_by_ != "mrr" && rank_by_ != "precision_at_1" && rank_by_ != "precision_at_5" &&
      rank_by_ != "precision_at_10") {
    throw ValueError("Unknown rank_by metric: " + util::py_repr(rank_by_));
  }
}

std::vector<WeightSweepResult> WeightSweeper::sweep(db::Connection& conn, const QueryList& queries,
                                                    std::int64_t max_combinations,
                                                    bool enable_vision) {
  // An empty list is turned into an absent one so that evaluate falls back to the corpus; passed
  // on as it is, it would score no queries and rank every combination at zero.
  const QueryList list = (queries && !queries->empty()) ? queries : std::nullopt;
  const std::size_t v = sweep_values_.size();
  // Grid size v^6, saturated: only the first max_combinations points are ever visited.
  std::size_t grid = 1;
  for (std::size_t i = 0; i < kSweepFields.size(); ++i) {
    // Testing against SIZE_MAX / v before multiplying catches the overflow in advance. The four
    // default values give 4^6 = 4096 points.
    grid = grid > SIZE_MAX / v ? SIZE_MAX : grid * v;
  }
  // A negative limit is raised to zero before the cast, as it would otherwise become a huge
  // unsigned count. Zero combinations give an empty result, and best_weights then returns nothing.
  const std::size_t tried =
      std::min(grid, static_cast<std::size_t>(std::max<std::int64_t>(0, max_combinations)));

  std::vector<WeightSweepResult> results;
  for (std::size_t index = 0; index < tried; ++index) {
    // The index in base v, most significant digit first, gives the product order with the last
    // field varying fastest.
    std::array<double, 6> point{};
    std::size_t rest = index;
    // Digits are taken from the last field backwards. With the four default values, index 6 is 1 *
    // 4 + 2, so archive gets value 2 (1.0), vision gets value 1 (0.6) and the other four fields
    // stay at value 0 (0.3).
    for (std::size_t f = kSweepFields.size(); f-- > 0;) {
      point[f] = sweep_values_[rest % v];
      rest /= v;
    }
    WeightSweepResult result;
    result.weights = weights_from_grid(point);
    try {
      SearchFusionEngine engine(providers_, result.weights);
      SearchEvaluator evaluator(engine, ground_truth_, top_k_);
      result.metrics = evaluator.evaluate(conn, list, enable_vision);
    } catch (const std::exception&) {
      // Search errors derived from std::exception do not get this far, since run_query already
      // scores them as no results. What lands here comes from elsewhere, such as building the
      // engine.
      util::log_swallowed_failure(log(), "evaluating one weight combination", "left out");
      continue;
    }
    result.rank_metric = metric_value(result.metrics, rank_by_);
    results.push_back(std::move(result));
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const auto& a, const auto& b) { return a.rank_metric > b.rank_metric; });
  return results;
}

// Runs the complete sweep on each call and takes the front of the sorted list, so a tie goes to
// the combination that comes first in the grid.
std::optional<SearchWeights> WeightSweeper::best_weights(db::Connection& conn,
                                                         const QueryList& queries,
                                                         std::int64_t max_combinations,
                                                         bool enable_vision) {
  const auto results = sweep(conn, queries, max_combinations, enable_vision);
  if (results.empty()) return std::nullopt;
  return results.front().weights;
}

std::vector<CalibrationComparisonResult> compare_calibrations(
    const std::vector<std::shared_ptr<SearchProvider>>& providers, const SearchWeights& weights,
    const GroundTruth& ground_truth, db::Connection& conn, const QueryList& queries,
    bool enable_vision) {
  std::vector<CalibrationComparisonResult> results;
  for (const char* name : {"baseline", "zscore", "rrf", "borda"}) {
    CalibrationComparisonResult entry;
    entry.strategy_name = name;
    try {
      // Declared ahead of the evaluator, which keeps only a reference to the engine, so the engine
      // is destroyed after it.
      std::unique_ptr<SearchFusionEngine> engine;
      if (entry.strategy_name == "baseline") {
        engine = std::make_unique<SearchFusionEngine>(providers, weights);
      } else {
        engine = std::make_unique<CalibratedFusionEngine>(providers, weights,
                                                          make_calibrator(entry.strategy_name));
      }
      SearchEvaluator evaluator(*engine, ground_truth, 10);
      // The query list is passed on unchanged, so unlike in sweep an empty list scores nothing
      // here and leaves all four entries at zero.
      entry.metrics = evaluator.evaluate(conn, queries, enable_vision);
    } catch (const std::exception&) {
      util::log_swallowed_failure(
          log(), "evaluating strategy " + util::py_repr(entry.strategy_name), "empty metrics");
      entry.metrics = EvaluationMetrics{};
    }
    // Failed strategies are kept as well, so the caller gets four entries whatever happens to the
    // single evaluations.
    results.push_back(std::move(entry));
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const auto& a, const auto& b) { return a.metrics.mrr > b.metrics.mrr; });
  return results;
}

}  // namespace lumatrove::search
