// The search scope, the facet explanation and the facet state.
#include "lumatrove/search/facet_state.h"

#include "lumatrove/search/facet_values.h"
#include "lumatrove/search/query_chips.h"
#include "lumatrove/search/result_filters.h"
#include "lumatrove/search/type_facets.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

namespace {

// Describes and carries the facet state of a search: its chips, type filters, scope and set of
// prior result ids. from_json turns loosely formed request data into a normalised
// SearchFacetState, to_json writes it back, and explain passes it through facet_explanation to get
// a readable summary. The ids have to be read before the scope, since their presence decides the
// scope when the request names no valid one.
std::string labels_of(const std::vector<std::string>& types) {
  std::vector<std::string> labels;
  for (const auto& type : types) labels.push_back(facet_label(type));
  return util::join(labels, ", ");
}

}  // namespace

// A recognised value wins over the presence of ids: " Global " gives "global" even when a within
// set exists. An unknown or blank value is treated like an absent one.
std::string normalize_scope(const std::optional<std::string>& raw, bool has_within_ids) {
  if (raw) {
    const std::string value = util::to_lower(util::trim(*raw));
    if (value == kScopeGlobal || value == kScopeWithin) return value;
  }
  return has_within_ids ? kScopeWithin : kScopeGlobal;
}

FacetExplanation facet_explanation(const Json& query, const std::vector<std::string>& include_types,
                                   const std::vector<std::string>& exclude_types,
                                   std::string_view scope,
                                   std::optional<std::int64_t> within_count) {
  std::vector<std::string> terms;
  if (query.is_string()) {
    terms = parse_query_chips(query.get_ref<const std::string&>());
  } else if (query.is_array()) {
    // Array items are taken as ready terms: blank ones are dropped, but the rest are neither
    // split, trimmed nor freed of repeats. A null item becomes the term "None".
    for (auto& text : detail::texts_of(query)) {
      if (!util::trim(text).empty()) terms.push_back(std::move(text));
    }
  } else if (!query.is_null()) {
    // Other JSON values are explained through their text, so the number 42 becomes the term "42".
    terms = parse_query_chips(detail::item_text(query));
  }
  const auto include = normalize_type_filters(include_types);
  const auto exclude = normalize_type_filters(exclude_types);
  // The comparison is exact, without trimming or lower-casing, and whatever is not kScopeWithin
  // counts as global. Raw request values need normalize_scope first.
  const std::string scope_value = scope == kScopeWithin ? kScopeWithin : kScopeGlobal;

  std::vector<std::string> parts;
  parts.push_back(terms.empty() ? "no query terms" : "terms: " + util::join(terms, " "));
  if (!include.empty()) parts.push_back("only " + labels_of(include));
  if (!exclude.empty()) parts.push_back("excluding " + labels_of(exclude));
  if (scope_value == kScopeWithin) {
    parts.push_back(within_count ? "within " + std::to_string(*within_count) + " prior results"
                                 : "within prior results");
  } else {
    parts.push_back("across the whole archive");
  }

  // The terms can be moved because the summary parts were already built from them. The count is
  // passed on even for a global scope, where the summary leaves it out.
  return {std::move(terms), include, exclude, scope_value, within_count, util::join(parts, "; ")};
}

Row FacetExplanation::to_json() const {
  Row out = Row::object();
  out["query_terms"] = query_terms;
  out["include_types"] = include_types;
  out["exclude_types"] = exclude_types;
  out["scope"] = scope;
  out["within_count"] = within_count ? Json(*within_count) : Json(nullptr);
  out["summary"] = summary;
  return out;
}

Row explain_facets(const Json& query, const std::vector<std::string>& include_types,
                   const std::vector<std::string>& exclude_types, std::string_view scope,
                   std::optional<std::int64_t> within_count) {
  return facet_explanation(query, include_types, exclude_types, scope, within_count).to_json();
}

std::string SearchFacetState::query_string() const {
  return serialize_chips(query_chips);
}

Row SearchFacetState::to_json() const {
  Row out = Row::object();
  out["query_chips"] = query_chips;
  out["include_types"] = include_types;
  out["exclude_types"] = exclude_types;
  out["scope"] = scope;
  out["within_ids"] = within_ids;
  return out;
}

SearchFacetState SearchFacetState::from_json(const Json& data) {
  SearchFacetState state;
  const Json empty = Json::object();
  // The empty object is a named local so that the reference stays valid through the whole
  // function; input that is not an object then reads as one without members.
  const Json& d = data.is_object() ? data : empty;
  const auto member = [&d](const char* key) -> Json {
    const auto it = d.find(key);
    return it == d.end() ? Json(nullptr) : *it;
  };
  // The presence of the key decides, not its value: a null "query_chips" gives no chips and
  // "query" is not consulted.
  if (!d.contains("query_chips")) {
    const Json query = member("query");
    state.query_chips = parse_query_chips(query.is_string() ? query.get<std::string>() : "");
  } else {
    // Serialising puts quotation marks around a chip with a space, so "new york" comes back from
    // the parser as one chip.
    const Json chips = member("query_chips");
    // Serialising and parsing again trims the chips, drops empty ones and removes repeats.
    state.query_chips = parse_query_chips(
        chips.is_string() ? chips.get<std::string>() : serialize_chips(detail::texts_of(chips)));
  }
  state.within_ids = parse_id_list(member("within_ids"));
  state.include_types = normalize_type_filters(member("include_types"));
  state.exclude_types = normalize_type_filters(member("exclude_types"));
  const Json scope = member("scope");
  // A scope that is not a string is passed as absent, which leaves the choice to whether any
  // usable id was read.
  state.scope = normalize_scope(
      scope.is_string() ? std::optional<std::string>(scope.get<std::string>()) : std::nullopt,
      !state.within_ids.empty());
  return state;
}

// An empty id list is passed as no count, so a within scope reads "within prior results" and not
// "within 0 prior results".
Row SearchFacetState::explain() const {
  return explain_facets(
      Json(query_chips), include_types, exclude_types, scope,
      within_ids.empty() ? std::nullopt : std::optional<std::int64_t>(within_ids.size()));
}

}  // namespace lumatrove::search
