// Result-page filters: id lists from request text, restriction to prior results, and the type
// and id post-filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/util/json_fwd.h"

namespace lumatrove::search {

// Whole numbers from comma-separated text, first appearance kept, repeats and non-numbers skipped,
// at most `cap` of them.
std::vector<std::int64_t> parse_id_list(std::string_view raw, std::size_t cap = 20000);
// The same for null (empty), a string or an array (each item as text).
std::vector<std::int64_t> parse_id_list(const Json& raw, std::size_t cap = 20000);

// The results (in order) whose id under `id_key` is among `prior_ids`; results without a usable
// id are dropped. The input is not changed.
std::vector<Json> within_results(const std::vector<Json>& results,
                                 const std::vector<std::int64_t>& prior_ids,
                                 std::string_view id_key = "file_id");
// The results (in order) that pass the include list, the exclude list and, when given (even
// empty), the allowed id set. Values that are not mappings pass untouched.
std::vector<Json> filter_results(const std::vector<Json>& results,
                                 const std::vector<std::string>& include_types,
                                 const std::vector<std::string>& exclude_types,
                                 const std::optional<std::vector<std::int64_t>>& within_ids,
                                 std::string_view mime_key = "mime_type",
                                 std::string_view id_key = "file_id");

}  // namespace lumatrove::search
