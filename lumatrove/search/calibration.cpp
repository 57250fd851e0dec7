// Score calibrators and the calibrating fusion engine.
#include "lumatrove/search/calibration.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

namespace {

// The ids of one provider's map ordered by raw score, highest first; stable, so tied ids keep
// the provider's order.
std::vector<std::pair<std::int64_t, double>> by_raw_score(const FileScores& scores) {
  std::vector<std::pair<std::int64_t, double>> ranked(scores.begin(), scores.end());
  // The comparison must stay strict: with >= tied entries would each claim to come before the
  // other, which the sort does not allow.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked;
}

// Applies `points(rank, count)` (rank from 1) to every provider's ids in raw-score order.
template <class Points>
ProviderScoreMaps rank_based(const ProviderScoreMaps& provider_scores, Points points) {
  // A provider with an empty map keeps its entry in the output, with no ids in it.
  ProviderScoreMaps out;
  for (const auto& [provider, scores] : provider_scores) {
    FileScores calibrated;
    const auto ranked = by_raw_score(scores);
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      calibrated.insert_or_assign(ranked[i].first, points(i + 1, ranked.size()));
    }
    out.insert_or_assign(provider, std::move(calibrated));
  }
  return out;
}

}  // namespace

// Expresses each score as its distance from the provider's mean in standard deviations, then
// shifts the lowest to 0 so that no hit counts against a file. Scores 2, 4 and 6 have mean 4 and
// deviation about 1.633, giving -1.225, 0 and 1.225, and after the shift 0, 1.225 and 2.449.
ProviderScoreMaps ZScoreCalibrator::calibrate(const ProviderScoreMaps& provider_scores) const {
  ProviderScoreMaps out;
  for (const auto& [provider, scores] : provider_scores) {
    // A lone score equals its own mean and would end up as 0, losing the hit's whole contribution,
    // so it keeps its raw value.
    if (scores.size() <= 1) {
      out.insert_or_assign(provider, scores);
      continue;
    }
    const double n = static_cast<double>(scores.size());
    double sum = 0.0;
    for (const auto& entry : scores) sum += entry.second;
    const double mean = sum / n;
    double squares = 0.0;
    for (const auto& entry : scores) squares += (entry.second - mean) * (entry.second - mean);
    const double variance = squares / n;
    // Equal scores have no spread; dividing by 1 then maps them all to 0.
    const double deviation = variance > 0.0 ? std::sqrt(variance) : 1.0;
    // The shift needs the lowest value of the whole map, so the values are held here until the
    // first pass is over.
    std::vector<std::pair<std::int64_t, double>> standard;
    double lowest = std::numeric_limits<double>::infinity();
    for (const auto& [file_id, score] : scores) {
      const double z = (score - mean) / deviation;
      lowest = std::min(lowest, z);
      standard.emplace_back(file_id, z);
    }
    FileScores calibrated;
    for (const auto& [file_id, z] : standard) calibrated.insert_or_assign(file_id, z - lowest);
    out.insert_or_assign(provider, std::move(calibrated));
  }
  return out;
}

// Only the rank counts, not the size of the gaps between scores. With k = 60 the first id gets 1 /
// 61, about 0.0164, and the second 1 / 62, about 0.0161; a larger k flattens the differences. Tied
// scores still get different ranks.
ProviderScoreMaps RRFCalibrator::calibrate(const ProviderScoreMaps& provider_scores) const {
  const double k = k_;
  return rank_based(provider_scores, [k](std::size_t rank, std::size_t) {
    return 1.0 / (k + static_cast<double>(rank));
  });
}

// Three hits get 3, 2 and 1 points, so the top value grows with the length of the provider's list.
// The rank never exceeds the count, which keeps the unsigned subtraction from wrapping.
ProviderScoreMaps BordaCalibrator::calibrate(const ProviderScoreMaps& provider_scores) const {
  return rank_based(provider_scores, [](std::size_t rank, std::size_t count) {
    return static_cast<double>(count - rank + 1);
  });
}

// Names match exactly, including case. An unknown one gives null, which CalibratedFusionEngine
// accepts and takes to mean no calibration.
std::shared_ptr<ScoreCalibrationStrategy> make_calibrator(const std::string& name) {
  if (name == "zscore") return std::make_shared<ZScoreCalibrator>();
  if (name == "rrf") return std::make_shared<RRFCalibrator>();
  if (name == "borda") return std::make_shared<BordaCalibrator>();
  return nullptr;
}

CalibratedFusionEngine::CalibratedFusionEngine(
    std::vector<std::shared_ptr<SearchProvider>> providers, SearchWeights weights,
    std::shared_ptr<ScoreCalibrationStrategy> calibrator)
    : SearchFusionEngine(std::move(providers), weights), calibrator_(std::move(calibrator)) {}

std::string CalibratedFusionEngine::calibration_name() const {
  return calibrator_ ? calibrator_->name() : "none";
}

// Collects raw scores per provider, calibrates them together, adds them up by weight and scales
// the sums so that the best is 1. Both score sets are needed to the end: the calibrated one
// decides order and score, the raw one tells which providers matched and feeds their explanations.
std::vector<SearchResult> CalibratedFusionEngine::search(db::Connection& conn,
                                                         const SearchRequest& original) {
  if (!calibrator_) return SearchFusionEngine::search(conn, original);
  if (util::trim(original.query).empty()) return {};
  const SearchRequest request = with_bounded_query(original);

  ProviderScoreMaps raw;
  std::vector<std::shared_ptr<SearchProvider>> kept;
  for (const auto& provider : providers_) {
    const std::string name = provider->name();
    if (!request.provider_enabled(name)) continue;
    FileScores scores = run_provider_search(*provider, conn, request);
    // Skipped before either container is touched: each provider in kept must have an entry in raw,
    // or the lookup by name further down would throw.
    if (scores.empty()) continue;
    raw.insert_or_assign(name, std::move(scores));
    kept.push_back(provider);
  }
  if (raw.empty()) return {};

  const ProviderScoreMaps calibrated = calibrator_->calibrate(raw);
  FileScores fused;
  for (const auto& [name, scores] : calibrated) {
    const double weight = weights_.weight_for(name);
    for (const auto& [file_id, score] : scores) {
      // The sum so far is read before the entry is replaced. A file with 3 points at weight 0.5
      // and 2 points at weight 1.0 ends with 3.5.
      const double* sum = fused.find(file_id);
      fused.insert_or_assign(file_id, (sum ? *sum : 0.0) + score * weight);
    }
  }
  if (fused.empty()) return {};

  double best = -std::numeric_limits<double>::infinity();
  for (const auto& entry : fused) best = std::max(best, entry.second);
  std::vector<std::pair<std::int64_t, double>> ranked(fused.begin(), fused.end());
  // Sums of 3.5 and 1.4 become 1 and 0.4. The best sum can be 0, for instance when z-scores come
  // from tied hits alone; dividing by it would give NaN, and a negative best would reverse the
  // order.
  if (best > 0.0) {
    for (auto& entry : ranked) entry.second /= best;
  }
  // Stable: equal values keep their order of first appearance in the fused map.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // A negative limit is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned number.
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(0, request.limit));
  if (ranked.size() > limit) ranked.resize(limit);

  std::vector<std::int64_t> ids;
  for (const auto& entry : ranked) ids.push_back(entry.first);
  // Facts are fetched in one batch, and only for ids that survived the cut. Ids dropped below are
  // not replaced from further down the ranking, so fewer results than the limit can come back.
  const auto meta = batch_fetch_file_meta(conn, ids);

  std::vector<SearchResult> results;
  for (const auto& [file_id, value] : ranked) {
    const auto found = meta.find(file_id);
    if (found == meta.end()) continue;  // no longer in the catalog
    SearchResult result = result_from_file_facts(file_id, found->second);
    for (const auto& provider : kept) {
      const std::string name = provider->name();
      const double* own = raw.at(name).find(file_id);
      if (!own) continue;
      result.matched_sources.push_back(name);
      result.explanations.push_back(provider->explain(request.query, file_id, *own));
    }
    // Rounded only after sorting, so files that differ beyond the fourth place keep their true
    // order.
    result.score = util::round_half_even(value, 4);
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace lumatrove::search
