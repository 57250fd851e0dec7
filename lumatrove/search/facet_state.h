// The search scope, the facet explanation and the facet state of the search page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/util/json_fwd.h"

namespace lumatrove::search {

inline constexpr const char* kScopeGlobal = "global";
inline constexpr const char* kScopeWithin = "within_results";

// "global" or "within_results" when the trimmed, lower-cased value is one of them; otherwise
// "within_results" when a within set was given, else "global".
std::string normalize_scope(const std::optional<std::string>& raw, bool has_within_ids = false);

// What restricted a search, as its answer explains it.
struct FacetExplanation {
  std::vector<std::string> query_terms;
  std::vector<std::string> include_types;  // normalised
  std::vector<std::string> exclude_types;
  std::string scope;  // kScopeGlobal or kScopeWithin
  std::optional<std::int64_t> within_count;
  std::string summary;

  // {"query_terms", "include_types", "exclude_types", "scope", "within_count", "summary"}.
  Row to_json() const;
};

// The explanation of a search's restrictions. The query is text (parsed into chips), null (no
// terms) or an array of terms.
FacetExplanation facet_explanation(const Json& query,
                                   const std::vector<std::string>& include_types = {},
                                   const std::vector<std::string>& exclude_types = {},
                                   std::string_view scope = kScopeGlobal,
                                   std::optional<std::int64_t> within_count = std::nullopt);

// facet_explanation as its JSON.
Row explain_facets(const Json& query, const std::vector<std::string>& include_types = {},
                   const std::vector<std::string>& exclude_types = {},
                   std::string_view scope = kScopeGlobal,
                   std::optional<std::int64_t> within_count = std::nullopt);

// The facet state of the search page.
struct SearchFacetState {
  std::vector<std::string> query_chips;
  std::vector<std::string> include_types;
  std::vector<std::string> exclude_types;
  std::string scope = kScopeGlobal;
  std::vector<std::int64_t> within_ids;

  // The chips serialised.
  std::string query_string() const;
  // {"query_chips", "include_types", "exclude_types", "scope", "within_ids"}.
  Row to_json() const;
  // The state of such a mapping (null counts as empty), every member normalised.
  static SearchFacetState from_json(const Json& data);
  // The facet explanation of the state.
  Row explain() const;
};

}  // namespace lumatrove::search
