// Search evaluation against labelled ground truth: precision and MRR, provider contribution,
// provider-weight sweeps and the comparison of score calibrations.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/search/calibration.h"
#include "lumatrove/search/fusion.h"
#include "lumatrove/search/search_types.h"

namespace lumatrove::search {

// The fixed list of 50 evaluation queries.
extern const std::array<const char*, 50> kEvaluationCorpus;

// Query text -> the paths of its relevant files; a result is relevant when its path equals one
// exactly. Queries with an empty list are not scored.
using GroundTruth = std::map<std::string, std::vector<std::string>, std::less<>>;
// A query list; nothing means kEvaluationCorpus.
using QueryList = std::optional<std::vector<std::string>>;

// Mean metrics over the scored queries.
struct EvaluationMetrics {
  double precision_at_1 = 0.0;
  double precision_at_5 = 0.0;
  double precision_at_10 = 0.0;
  double mrr = 0.0;
  std::int64_t queries_evaluated = 0;
  std::int64_t queries_with_results = 0;
  // Provider name -> fraction of the top result slots it took part in, in first-seen order.
  OrderedMap<std::string, double> source_contribution;

  // The four metrics with 3 decimals, the two counts, then the contribution block when present.
  std::string summary() const;
};

struct SourceContributionReport {
  std::int64_t top_k = 10;
  std::int64_t total_queries = 0;
  OrderedMap<std::string, std::int64_t> contribution_counts;
  OrderedMap<std::string, double> contribution_fractions;

  // "Provider contribution to top-K results:" and one line per provider, largest first.
  std::string summary() const;
};

struct WeightSweepResult {
  SearchWeights weights;
  EvaluationMetrics metrics;
  double rank_metric = 0.0;

  // The weights in the order filename, ocr, gps, audio, vision, archive.
  OrderedMap<std::string, double> weights_dict() const;
};

struct CalibrationComparisonResult {
  std::string strategy_name;
  EvaluationMetrics metrics;

  // The name at width 10, then P@1, P@5, P@10 and MRR with 3 decimals.
  std::string one_line() const;
};

// The queries of `queries`, or the corpus when nothing is given.
std::vector<std::string> resolve_queries(const QueryList& queries);

// Runs an engine over labelled queries. Holds a reference to the engine, which must outlive it.
// Single-threaded; reads the catalog only.
class SearchEvaluator {
 public:
  SearchEvaluator(SearchFusionEngine& engine, GroundTruth ground_truth, std::int64_t top_k = 10);

  // Means over the queries (nothing: the corpus; an empty list stays empty) whose ground truth is
  // not empty. An engine error counts as no results for that query; never throws for it.
  EvaluationMetrics evaluate(db::Connection& conn, const QueryList& queries = std::nullopt,
                             bool enable_vision = false);
  // Source counts over the first top_k results of every query of the list, labelled or not.
  SourceContributionReport source_contribution_report(db::Connection& conn,
                                                      const QueryList& queries = std::nullopt,
                                                      bool enable_vision = false);

 private:
  std::vector<SearchResult> run_query(db::Connection& conn, const std::string& query,
                                      bool enable_vision);

  SearchFusionEngine& engine_;
  GroundTruth ground_truth_;
  std::int64_t top_k_;
};

// The provider weights the sweep varies, in grid order.
extern const std::array<const char*, 6> kSweepFields;

// Evaluates plain fusion engines over a grid of provider weights. Single-threaded; the providers
// are shared by every combination's engine and used one search at a time.
class WeightSweeper {
 public:
  // Throws ValueError "Unknown rank_by metric: 'x'" unless `rank_by` is "mrr", "precision_at_1",
  // "precision_at_5" or "precision_at_10". Empty `sweep_values` means 0.3, 0.6, 1.0, 1.5.
  WeightSweeper(std::vector<std::shared_ptr<SearchProvider>> providers, GroundTruth ground_truth,
                std::vector<double> sweep_values = {}, std::string rank_by = "mrr",
                std::int64_t top_k = 10);

  // The first `max_combinations` grid points (archive varying fastest), each evaluated; sorted by
  // the rank metric, highest first, ties in grid order. A combination whose evaluation throws is
  // left out. Nothing or an empty list of queries means the corpus.
  std::vector<WeightSweepResult> sweep(db::Connection& conn,
                                       const QueryList& queries = std::nullopt,
                                       std::int64_t max_combinations = 100,
                                       bool enable_vision = false);
  // The weights of the best sweep result, or nothing when no combination was kept.
  std::optional<SearchWeights> best_weights(db::Connection& conn,
                                            const QueryList& queries = std::nullopt,
                                            std::int64_t max_combinations = 100,
                                            bool enable_vision = false);

  const std::vector<double>& sweep_values() const { return sweep_values_; }

 private:
  std::vector<std::shared_ptr<SearchProvider>> providers_;
  GroundTruth ground_truth_;
  std::vector<double> sweep_values_;
  std::string rank_by_;
  std::int64_t top_k_;
};

// The baseline fusion and the "zscore", "rrf" and "borda" calibrations evaluated on the same
// queries (nothing: the corpus) with top_k 10, best MRR first, ties in that order. An entry whose
// evaluation throws gets all-zero metrics.
std::vector<CalibrationComparisonResult> compare_calibrations(
    const std::vector<std::shared_ptr<SearchProvider>>& providers, const SearchWeights& weights,
    const GroundTruth& ground_truth, db::Connection& conn, const QueryList& queries = std::nullopt,
    bool enable_vision = false);

}  // namespace lumatrove::search
