// The weak-visual gate: sets aside vision-only results whose raw image-text similarity is weak.
// Pure functions over a page of result mappings; order kept, nothing changed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumatrove/util/json.h"

namespace lumatrove::search {

// filename, ocr, gps, audio, archive, location_cluster.
extern const std::set<std::string, std::less<>> kLexicalSources;
inline constexpr double kWeakAbsFloor = 0.22;
inline constexpr double kWeakRelDelta = 0.10;
inline constexpr const char* kPolicyName = "abs+rel";

// The item's "raw_similarity" as a finite number; nothing when missing, null, boolean, not a
// number, infinite or NaN, or when the item is not a mapping.
std::optional<double> raw_similarity_of(const Json& item);
// True when "matched_sources" is a list naming "vision" and no lexical source.
bool is_vision_only(const Json& item);
// The same over the source names themselves.
bool sources_vision_only(const std::vector<std::string>& matched_sources);
// The highest finite raw similarity of the page, lexical results included.
std::optional<double> top_raw_similarity(const std::vector<Json>& results);
// True for a vision-only result below the floor, or more than `rel_delta` below `top_raw`;
// nothing for the floor or the delta switches that part off.
bool is_weak_visual(const Json& item, std::optional<double> top_raw,
                    std::optional<double> abs_floor = kWeakAbsFloor,
                    std::optional<double> rel_delta = kWeakRelDelta);
// The same over a row's source names and its finite raw similarity (nothing without one).
bool is_weak_visual_row(const std::vector<std::string>& matched_sources,
                        std::optional<double> raw_similarity, std::optional<double> top_raw,
                        std::optional<double> abs_floor = kWeakAbsFloor,
                        std::optional<double> rel_delta = kWeakRelDelta);

struct WeakVisualPartition {
  std::vector<Json> retained;
  std::vector<Json> set_aside;
  // {"policy", "abs_floor", "rel_delta", "top_raw_similarity", "suppressed_count"}.
  Json meta;
};

// Every result into exactly one list, both in page order.
WeakVisualPartition partition_weak_visual(const std::vector<Json>& results,
                                          std::optional<double> abs_floor = kWeakAbsFloor,
                                          std::optional<double> rel_delta = kWeakRelDelta);

// The gate's meta mapping for the given parts and counts.
Json weak_visual_meta(std::optional<double> abs_floor, std::optional<double> rel_delta,
                      std::optional<double> top_raw, std::int64_t suppressed_count);

}  // namespace lumatrove::search
