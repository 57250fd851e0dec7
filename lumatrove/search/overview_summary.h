// Shaping of the collection overview: totals, type categories with shares, year histogram,
// camera list and repository details, from the overview queries' raw counts. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/util/json_fwd.h"

namespace lumatrove::search {

// Category key -> label, in display order: image, video, pdf, audio, archive, document, other.
extern const std::vector<std::pair<std::string, std::string>> kCategoryOrder;

// The share part / whole in percent, rounded to one place; 0.0 for a whole of 0 or less.
double overview_pct(std::int64_t part, std::int64_t whole);

// {"total_files", "total_size_bytes", "categories"[, "repositories"]}: `counts` maps category key
// to {"count", "size_bytes"}; each given repository is copied with "pct" added.
Json build_overview(const Json& counts,
                    const std::optional<std::vector<Json>>& repositories = std::nullopt);
// The label of an overview category; any other key comes back unchanged, nothing for nothing.
std::optional<std::string> category_label(const std::optional<std::string>& key);
// Rows {"year", "count"} -> {"year" (text), "count", "pct_of_peak"}; rows without year dropped.
std::vector<Json> build_timeline_summary(const std::vector<Json>& year_rows);
// Rows {"label", "count"} with trimmed non-empty labels, cut to `limit` when it is 0 or more.
std::vector<Json> build_camera_summary(const std::vector<Json>& camera_rows,
                                       std::optional<std::int64_t> limit = std::nullopt);
// Copies of the repositories with "dominant_type", "dominant_type_label" and "last_scan_at".
std::vector<Json> merge_repository_details(const std::vector<Json>& repositories,
                                           const std::map<std::int64_t, Json>& details);

}  // namespace lumatrove::search
