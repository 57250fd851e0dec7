// The vision provider's status record and the members the fusion engine reads from it.
#pragma once

#include "lumatrove/search/search_types.h"
#include "lumatrove/util/json.h"

namespace lumatrove::search {

// Raw cosine similarities below this are dropped before normalisation (the default floor).
inline constexpr double VISION_MIN_SIMILARITY = 0.18;
// Raw similarities below this mark a weak visual match.
inline constexpr double VISION_RELEVANT_SIMILARITY = 0.25;

// The idle status record (skip reason "not_attempted"), members in their fixed order.
Row vision_status_idle();
// The idle record with the skip reason replaced by `skip_reason`.
Row vision_status_with_reason(const char* skip_reason);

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
