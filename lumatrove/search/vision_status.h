// The vision provider's status record and the members the fusion engine reads from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/search/search_types.h"
#include "lumatrove/util/json.h"

namespace lumatrove::search {

// Raw cosine similarities below this are dropped before normalisation (the default floor).
inline constexpr double kVisionMinSimilarity = 0.18;
// Raw similarities below this mark a weak visual match.
inline constexpr double kVisionRelevantSimilarity = 0.25;

// The idle status record (skip reason "not_attempted"), members in their fixed order.
Row vision_status_idle();
// The idle record with the skip reason replaced by `skip_reason`.
Row vision_status_with_reason(const char* skip_reason);

// What the vision side of one search came to, read from its status record.
struct VisionRunStatus {
  bool attempted = false;
  bool ok = false;
  bool provider_loaded = false;
  bool embed_ok = false;
  std::optional<std::string> model;
  std::optional<std::int64_t> query_dim;
  std::int64_t searchable_embeddings = 0;
  std::int64_t raw_candidates = 0;
  std::int64_t above_threshold = 0;
  std::int64_t incompatible_dim = 0;
  std::int64_t malformed = 0;
  std::int64_t returned = 0;
  std::optional<double> score_min;
  std::optional<double> score_max;
  std::optional<std::string> skip_reason;  // nothing once a search ran through
  // Model name -> embeddings stored for it, when none are stored for the query's model.
  std::vector<std::pair<std::string, std::int64_t>> stored_models;

  // The status of a record as vision_status_idle() lays it out (a flag counts when truthy, a
  // count as its whole part, 0 when it is no number). Never throws.
  static VisionRunStatus from_record(const Row& record);
};

// A provider named "vision" that records facts about its most recent search. The fusion engine
// reads both members after a search and resets them when a request switches vision off. One
// instance serves one search at a time.
class VisionSearchProviderBase : public SearchProvider {
 public:
  std::string name() const override { return "vision"; }

  // File id -> raw cosine similarity (before normalisation) of every file kept by the most
  // recent search, budget cuts included.
  FileScores last_raw_similarity;
  // The status record of the most recent search.
  Row last_status = vision_status_idle();
};

}  // namespace lumatrove::search
