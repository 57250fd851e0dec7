// Score calibration before fusion: z-score, reciprocal rank fusion and Borda count, and the
// fusion engine that fuses calibrated provider scores.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumatrove/search/fusion.h"
#include "lumatrove/search/search_types.h"

namespace lumatrove::search {

// Provider name -> (file id -> score), providers in engine order, each provider's ids in its
// own order. Raw scores lie in 0..1; calibrated ones may leave that range.
using ProviderScoreMaps = OrderedMap<std::string, FileScores>;

// Turns each provider's raw scores into comparable ones before the weighted sum. Pure.
class ScoreCalibrationStrategy {
 public:
  virtual ~ScoreCalibrationStrategy() = default;
  // The short name shown in reports and accepted by the command line ("zscore", "rrf", "borda").
  virtual std::string name() const = 0;
  // A new map of the same providers and ids; the input is not changed.
  virtual ProviderScoreMaps calibrate(const ProviderScoreMaps& provider_scores) const = 0;
};

// Standard scores per provider, shifted so that the smallest is 0; a map of at most one id is
// copied unchanged and keeps its order.
class ZScoreCalibrator : public ScoreCalibrationStrategy {
 public:
  std::string name() const override { return "zscore"; }
  ProviderScoreMaps calibrate(const ProviderScoreMaps& provider_scores) const override;
};

// 1 / (k + rank) per provider, ranks from 1 by raw score (ties in the provider's order); the
// calibrated map lists ids in rank order.
class RRFCalibrator : public ScoreCalibrationStrategy {
 public:
  explicit RRFCalibrator(double k = 60.0) : k_(k) {}
  std::string name() const override { return "rrf"; }
  ProviderScoreMaps calibrate(const ProviderScoreMaps& provider_scores) const override;
  double k() const { return k_; }

 private:
  double k_;
};

// Borda points per provider: N for the best of N ids down to 1 for the last, in rank order.
class BordaCalibrator : public ScoreCalibrationStrategy {
 public:
  std::string name() const override { return "borda"; }
  ProviderScoreMaps calibrate(const ProviderScoreMaps& provider_scores) const override;
};

// The calibrator named `name` ("zscore", "rrf", "borda") with default settings, or nullptr for
// any other name.
std::shared_ptr<ScoreCalibrationStrategy> make_calibrator(const std::string& name);

// A fusion engine that calibrates the providers' maps before the weighted sum. Without a
// calibrator it is the ordinary engine. With one it applies no coverage boost, location
// expansion or vision damping, and ignores the request's offset. Reads the catalog only; one
// search at a time per instance.
class CalibratedFusionEngine : public SearchFusionEngine {
 public:
  explicit CalibratedFusionEngine(std::vector<std::shared_ptr<SearchProvider>> providers = {},
                                  SearchWeights weights = {},
                                  std::shared_ptr<ScoreCalibrationStrategy> calibrator = nullptr);

  // The calibrator's name, or "none".
  std::string calibration_name() const;
  // The first `limit` fused results, best first (ties in order of first appearance); empty for a
  // blank query or when no provider found anything. Provider errors count as no scores; never
  // throws for them.
  std::vector<SearchResult> search(db::Connection& conn, const SearchRequest& request) override;

 private:
  std::shared_ptr<ScoreCalibrationStrategy> calibrator_;
};

}  // namespace lumatrove::search
