// Shaping of the collection overview: totals, type categories with shares, year histogram,
#include "lumatrove/search/overview_summary.h"

#include "lumatrove/errors.h"

namespace lumatrove::search {

double overview_pct(std::int64_t part, std::int64_t whole) {
  throw RuntimeError("not built");
}

Json build_overview(const Json& counts, const std::optional<std::vector<Json>>& repositories) {
  throw RuntimeError("not built");
}

std::optional<std::string> category_label(const std::optional<std::string>& key) {
  throw RuntimeError("not built");
}

std::vector<Json> build_timeline_summary(const std::vector<Json>& year_rows) {
  throw RuntimeError("not built");
}

std::vector<Json> build_camera_summary(const std::vector<Json>& camera_rows,
                                       std::optional<std::int64_t> limit) {
  throw RuntimeError("not built");
}

std::vector<Json> merge_repository_details(const std::vector<Json>& repositories,
                                           const std::map<std::int64_t, Json>& details) {
  throw RuntimeError("not built");
}
}  // namespace lumatrove::search
