// The type facet vocabulary: its MIME patterns, in-memory predicates and catalog predicates.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::search {

// Everything here is pure and thread-safe: the facet patterns are built once, before main, and
// only read afterwards.

// The facet types in canonical order, with their labels.
inline constexpr std::array<const char*, 7> kFacetTypeOrder = {
    "image", "video", "pdf", "audio", "document", "archive", "other"};
inline constexpr std::array<std::pair<const char*, const char*>, 7> kFacetTypeLabels = {{
    {"image", "Images"},
    {"video", "Video"},
    {"pdf", "PDF"},
    {"audio", "Audio"},
    {"document", "Documents"},
    {"archive", "Archives"},
    {"other", "Other"},
}};

// The label of a facet type ("" for a name outside the vocabulary).
std::string facet_label(std::string_view type);
// Facet type -> its SQL LIKE patterns over the whole MIME type, in canonical order; "other" has
// none. Built once from the shared file-type patterns, which stay unchanged.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> kFacetTypePatterns;

// True when the MIME type falls in the facet type (trimmed, lower-cased); patterns match as the
// catalog's LIKE does. "other": absent, empty or matching none of the six others. A name outside
// the vocabulary matches nothing.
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

}  // namespace lumatrove::search
