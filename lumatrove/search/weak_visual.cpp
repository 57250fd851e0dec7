// The weak-visual gate: sets aside vision-only results whose raw image-text similarity is weak.
#include "lumatrove/search/weak_visual.h"

#include "lumatrove/errors.h"

namespace lumatrove::search {

std::optional<double> raw_similarity_of(const Json& item) {
  throw RuntimeError("not built");
}

bool is_vision_only(const Json& item) {
  throw RuntimeError("not built");
}

std::optional<double> top_raw_similarity(const std::vector<Json>& results) {
  throw RuntimeError("not built");
}

bool is_weak_visual(const Json& item, std::optional<double> top_raw,
                    std::optional<double> abs_floor, std::optional<double> rel_delta) {
  throw RuntimeError("not built");
}

WeakVisualPartition partition_weak_visual(const std::vector<Json>& results,
                                          std::optional<double> abs_floor,
                                          std::optional<double> rel_delta) {
  throw RuntimeError("not built");
}

Json weak_visual_meta(std::optional<double> abs_floor, std::optional<double> rel_delta,
                      std::optional<double> top_raw, std::int64_t suppressed_count) {
  throw RuntimeError("not built");
}
}  // namespace lumatrove::search
