// Merging repeated rows of a result page so that one file holds exactly one result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/util/json.h"

namespace lumatrove::search {

// Who a result is: a positive file id (number or digit text), else the drive id and path.
struct ResultIdentity {
  std::optional<std::int64_t> file_id;
  Json drive_id;  // null when absent; only with a path identity
  std::string path;

  bool operator==(const ResultIdentity& other) const;
};

// The identity of a result mapping; nothing for a non-mapping or one without file id or path.
std::optional<ResultIdentity> result_identity(const Json& item);

// (new list, collapsed rows): each later row of an identity merged into its first (larger score
// and score_pct, united source, explanation and match-context lists, per-provider maxima, first
// non-empty snippet and content class). The caller's list is not changed.
std::pair<std::vector<Json>, std::int64_t> dedupe_search_results(const std::vector<Json>& results);

}  // namespace lumatrove::search
