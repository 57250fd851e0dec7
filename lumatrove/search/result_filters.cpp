// Id lists and the result-page post-filter.
#include "lumatrove/search/result_filters.h"

#include <cmath>
#include <unordered_set>

#include "lumatrove/search/facet_values.h"
#include "lumatrove/search/type_facets.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

namespace {

// Reads id lists from request text or JSON and filters result rows by id and type. Request ids and
// textual ids in result rows both go through this function, so they are read by the same rule:
// surrounding space is trimmed and one leading sign is handled before the digits are parsed, so "
// -7 " gives -7. The filters copy the rows that pass into a new list in their original order,
// using hash sets for the id lookups.
std::optional<std::int64_t> whole_number(std::string_view raw) {
  std::string text = util::trim(raw);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  const auto value = util::parse_decimal_digits(text);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

// The id of a result value: an integer, an integral real, or text holding a whole number.
std::optional<std::int64_t> usable_id(const Json& value) {
  // Keeps true from being taken as id 1.
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Rejects NaN, infinities and fractions, so 3.0 becomes 3 and 3.5 is no id. The bound lies
    // just under the largest 64-bit integer, because casting a real outside that range is
    // undefined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
      return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
  }
  if (value.is_string()) return whole_number(value.get<std::string>());
  return std::nullopt;
}

std::optional<std::int64_t> result_id(const Json& result, std::string_view id_key) {
  if (!result.is_object()) return std::nullopt;
  const auto it = result.find(std::string(id_key));
  if (it == result.end()) return std::nullopt;
  return usable_id(*it);
}

// The cap counts ids kept, not items read: "3", "x", "3", "5" with a cap of 2 gives 3 and 5.
std::vector<std::int64_t> collect_ids(const std::vector<std::string>& items, std::size_t cap) {
  std::vector<std::int64_t> out;
  std::unordered_set<std::int64_t> seen;
  for (const auto& item : items) {
    if (out.size() >= cap) break;
    const auto id = whole_number(item);
    // The insert both records the id and reports whether it was new, so repeats are skipped in the
    // same test.
    if (!id || !seen.insert(*id).second) continue;
    out.push_back(*id);
  }
  return out;
}

}  // namespace

std::vector<std::int64_t> parse_id_list(std::string_view raw, std::size_t cap) {
  return collect_ids(util::split(raw, ','), cap);
}

std::vector<std::int64_t> parse_id_list(const Json& raw, std::size_t cap) {
  if (raw.is_string())
    return parse_id_list(std::string_view(raw.get_ref<const std::string&>()), cap);
  return collect_ids(detail::texts_of(raw), cap);
}

std::vector<Json> within_results(const std::vector<Json>& results,
                                 const std::vector<std::int64_t>& prior_ids,
                                 std::string_view id_key) {
  // An empty prior list allows nothing, so the result is then empty.
  const std::unordered_set<std::int64_t> allowed(prior_ids.begin(), prior_ids.end());
  std::vector<Json> out;
  for (const auto& result : results) {
    const auto id = result_id(result, id_key);
    if (id && allowed.count(*id)) out.push_back(result);
  }
  return out;
}

// A row must pass the include test, the exclude test and the id test in turn. The type lists are
// normalised once, before the loop, and a list that is empty after that imposes no restriction.
std::vector<Json> filter_results(const std::vector<Json>& results,
                                 const std::vector<std::string>& include_types,
                                 const std::vector<std::string>& exclude_types,
                                 const std::optional<std::vector<std::int64_t>>& within_ids,
                                 std::string_view mime_key, std::string_view id_key) {
  const auto include = normalize_type_filters(include_types);
  const auto exclude = normalize_type_filters(exclude_types);
  std::optional<std::unordered_set<std::int64_t>> allowed;
  // An absent list and an empty one differ: absent switches the id test off, while empty rejects
  // every mapping.
  if (within_ids) allowed.emplace(within_ids->begin(), within_ids->end());
  std::vector<Json> out;
  for (const auto& result : results) {
    // Values that are not mappings skip every test here, whereas within_results drops them.
    if (!result.is_object()) {
      out.push_back(result);
      continue;
    }
    std::optional<std::string> mime;
    const auto it = result.find(std::string(mime_key));
    // A missing or non-text type stays empty and is still handed to the type matching.
    if (it != result.end() && it->is_string()) mime = it->get<std::string>();
    if (!include.empty() && !mime_matches_any(mime, include)) continue;
    // Exclusion comes after inclusion, so a type named in both lists is dropped.
    if (!exclude.empty() && mime_matches_any(mime, exclude)) continue;
    if (allowed) {
      const auto id = result_id(result, id_key);
      // When an id list is given, a row without a usable id is rejected, as it cannot be shown to
      // belong to the list.
      if (!id || !allowed->count(*id)) continue;
    }
    out.push_back(result);
  }
  return out;
}

}  // namespace lumatrove::search
