// Type facets and result filters: the facet vocabulary as catalog predicates and in-memory
// predicates, id-list restriction, the query chip model and the facet explanation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"

namespace lumatrove::search {

// Everything here is pure and thread-safe: the compiled facet patterns are built once, on first
// use, and only read afterwards.

// The facet types in canonical order, with their labels.
inline constexpr std::array<const char*, 7> FACET_TYPE_ORDER = {
    "image", "video", "pdf", "audio", "document", "archive", "other"};
inline constexpr std::array<std::pair<const char*, const char*>, 7> FACET_TYPE_LABELS = {{
    {"image", "Images"},
    {"video", "Video"},
    {"pdf", "PDF"},
    {"audio", "Audio"},
    {"document", "Documents"},
    {"archive", "Archives"},
    {"other", "Other"},
}};

inline constexpr const char* SCOPE_GLOBAL = "global";
inline constexpr const char* SCOPE_WITHIN = "within_results";

// The label of a facet type ("" for a name outside the vocabulary).
std::string facet_label(std::string_view type);
// Facet type -> its SQL LIKE patterns over the whole MIME type, in canonical order; "other" has
// none. Built once from the shared file-type patterns, which stay unchanged.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> FACET_TYPE_PATTERNS;

// True when the MIME type falls in the facet type (trimmed, lower-cased). "other": absent, empty
// or matching none of the six others. A name outside the vocabulary matches nothing.
bool mime_matches_category(const std::optional<std::string>& mime, std::string_view category);
// True when any of the categories matches.
bool mime_matches_any(const std::optional<std::string>& mime,
                      const std::vector<std::string>& categories);

// The known facet types among the items (trimmed, lower-cased), each once, in canonical order;
// unknown names are dropped silently.
std::vector<std::string> normalize_type_filters(const std::vector<std::string>& raw);
// The same for a comma-separated text.
std::vector<std::string> normalize_type_filters(std::string_view raw);
// The same for null (empty), a string (comma-separated) or an array (items as text).
std::vector<std::string> normalize_type_filters(const Json& raw);

// A WHERE fragment and its bound parameters.
struct SqlClause {
  std::string clause;
  db::Params params;
};
// The predicate that keeps rows of any of the categories; nothing when no category is known.
// `column` is program text (a column reference such as "f.mime_type"), never user input; a value
// that is not a plain column reference throws ValueError.
std::optional<SqlClause> sql_type_include(const std::vector<std::string>& categories,
                                          std::string_view column = "f.mime_type");
// The predicate that drops rows of any of the categories (NULL MIME types pass unless "other" is
// excluded); nothing when no category is known. Throws ValueError as sql_type_include.
std::optional<SqlClause> sql_type_exclude(const std::vector<std::string>& categories,
                                          std::string_view column = "f.mime_type");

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

// Chips: quoted runs (without their quotes) and runs of non-blanks, trimmed, first form of
// repeats (ignoring case) kept.
std::vector<std::string> parse_query_chips(std::string_view query);
// Chips trimmed and joined with blanks, a chip holding white space in double quotes.
std::string serialize_chips(const std::vector<std::string>& chips);
// The chips, then each chip of `term` not yet present (ignoring case).
std::vector<std::string> add_term(const std::vector<std::string>& chips, std::string_view term);
// The chips without those equal to the trimmed term (ignoring case); a copy when there is none.
std::vector<std::string> remove_chip(const std::vector<std::string>& chips,
                                     const std::optional<std::string>& term);

// "global" or "within_results" when the trimmed, lower-cased value is one of them; otherwise
// "within_results" when a within set was given, else "global".
std::string normalize_scope(const std::optional<std::string>& raw, bool has_within_ids = false);

// {"query_terms", "include_types", "exclude_types", "scope", "within_count", "summary"}. The
// query is text (parsed into chips), null (no terms) or an array of terms.
Row explain_facets(const Json& query, const std::vector<std::string>& include_types = {},
                   const std::vector<std::string>& exclude_types = {},
                   std::string_view scope = SCOPE_GLOBAL,
                   std::optional<std::int64_t> within_count = std::nullopt);

// The facet state of the search page.
struct SearchFacetState {
  std::vector<std::string> query_chips;
  std::vector<std::string> include_types;
  std::vector<std::string> exclude_types;
  std::string scope = SCOPE_GLOBAL;
  std::vector<std::int64_t> within_ids;

  // The chips serialised.
  std::string query_string() const;
  // {"query_chips", "include_types", "exclude_types", "scope", "within_ids"}.
  Row to_dict() const;
  // The state of such a mapping (null counts as empty), every member normalised.
  static SearchFacetState from_dict(const Json& data);
  // The facet explanation of the state.
  Row explain() const;
};

}  // namespace lumatrove::search
