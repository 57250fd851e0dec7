// Type facet patterns and the predicates built from them.
#include "lumatrove/search/type_facets.h"

#include <algorithm>
#include <unordered_set>

#include "lumatrove/search/facet_values.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

namespace {

// Maps facet types to MIME patterns and tests files against them, either in memory or through a
// generated SQL condition. The table kFacetTypePatterns is built once from the shared patterns,
// and both kinds of test read it, so a change to it reaches both. The SQL path checks the column
// name, normalizes the categories, writes one predicate per category and joins them with OR;
// include and exclude differ only in how they wrap that result. User-supplied type names pass
// through normalize_type_filters on the SQL path, whose three overloads end in the one that takes
// a list.
std::vector<std::string> shared_patterns(std::string_view key) {
  std::vector<std::string> out;
  for (const auto& entry : kFileTypeMimePatterns) {
    if (key != entry.key) continue;
    for (const char* pattern : entry.patterns) {
      if (pattern) out.emplace_back(pattern);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> build_patterns() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const char* type : kFacetTypeOrder) {
    const std::string_view name = type;
    std::vector<std::string> patterns;
    if (name == "pdf") {
      patterns = {"application/pdf"};
    } else if (name == "document") {
      // PDF has its own facet, so documents and PDFs can be chosen apart.
      for (auto& p : shared_patterns("document")) {
        // shared_patterns returned its own copies, so moving the strings out leaves the shared
        // table intact.
        if (p != "application/pdf") patterns.push_back(std::move(p));
      }
    } else if (name != "other") {
      patterns = shared_patterns(name);
    }
    // An entry is added even when its list is empty, as for "other", so patterns_of can tell a
    // known type from an unknown name.
    out.emplace_back(type, std::move(patterns));
  }
  return out;
}

const std::vector<std::string>* patterns_of(std::string_view type) {
  for (const auto& [name, patterns] : kFacetTypePatterns) {
    // The pointer leads into the global table and stays valid after the call; null means the name
    // is not a facet type.
    if (name == type) return &patterns;
  }
  return nullptr;
}

bool is_facet_type(std::string_view name) {
  return std::find(kFacetTypeOrder.begin(), kFacetTypeOrder.end(), name) != kFacetTypeOrder.end();
}

void check_column(std::string_view column) {
  static const util::Regex plain_column(
      R"re([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)?)re");
  // The column is pasted into the SQL text because a placeholder cannot stand for a column name.
  // "f.mime_type" passes, while "a.b.c" or anything with a blank or a quote is refused.
  if (!plain_column.full_match(column)) {
    throw ValueError("not a column reference: " + util::py_repr(column));
  }
}

// One category's predicate over `column`, its parameters appended to `params`.
std::string category_predicate(const std::string& category, const std::string& column,
                               db::Params& params) {
  std::vector<std::string> parts;
  if (category == "other") {
    for (const auto& [name, patterns] : kFacetTypePatterns) {
      if (name == "other") continue;
      for (const auto& pattern : patterns) {
        // "other" means that no pattern matches, hence the AND of negations. NULL NOT LIKE yields
        // NULL, so without the IS NULL test rows that have no MIME type would be lost.
        parts.push_back("(" + column + " NOT LIKE ? OR " + column + " IS NULL)");
        // One value is appended per placeholder, in the order they are written; changing one order
        // without the other would bind patterns to the wrong conditions.
        params.emplace_back(pattern);
      }
    }
    return parts.empty() ? "1 = 1" : "(" + util::join(parts, " AND ") + ")";
  }
  const auto* patterns = patterns_of(category);
  // A condition that is false for every row keeps the joined OR valid SQL and adds no matches.
  if (!patterns || patterns->empty()) return "0 = 1";
  for (const auto& pattern : *patterns) {
    parts.push_back(column + " LIKE ?");
    params.emplace_back(pattern);
  }
  return "(" + util::join(parts, " OR ") + ")";
}

// The OR of the categories' predicates over `column` with their parameters, or nothing when no
// category is known.
std::optional<SqlClause> any_type_predicate(const std::vector<std::string>& categories,
                                            std::string_view column) {
  // The column is checked before the categories, so a bad reference throws even when no category
  // is known.
  check_column(column);
  const auto types = normalize_type_filters(categories);
  if (types.empty()) return std::nullopt;
  SqlClause out;
  std::vector<std::string> predicates;
  for (const auto& type : types) {
    // All predicates share one parameter list, filled in the same order in which the clauses are
    // joined.
    predicates.push_back(category_predicate(type, std::string(column), out.params));
  }
  out.clause = util::join(predicates, " OR ");
  return out;
}

}  // namespace

const std::vector<std::pair<std::string, std::vector<std::string>>> kFacetTypePatterns =
    build_patterns();

std::string facet_label(std::string_view type) {
  for (const auto& [name, label] : kFacetTypeLabels) {
    if (type == name) return label;
  }
  return {};
}

bool mime_matches_category(const std::optional<std::string>& mime, std::string_view category) {
  const std::string cat = util::to_lower(util::trim(category));
  if (cat == "other") {
    // A missing type belongs to "other" and, further down, to no named facet.
    if (!mime || mime->empty()) return true;
    for (const auto& [name, patterns] : kFacetTypePatterns) {
      if (name == "other") continue;
      for (const auto& pattern : patterns) {
        if (mime_matches_pattern(*mime, pattern)) return false;
      }
    }
    return true;
  }
  const auto* patterns = patterns_of(cat);
  if (!patterns || !mime) return false;
  // An empty pattern list gives false here, but "other" has been answered above and does not reach
  // this point.
  return std::any_of(patterns->begin(), patterns->end(),
                     [&mime](const std::string& p) { return mime_matches_pattern(*mime, p); });
}

bool mime_matches_any(const std::optional<std::string>& mime,
                      const std::vector<std::string>& categories) {
  // An empty category list matches nothing, so a caller for whom empty means "no filter" must test
  // for that first.
  return std::any_of(categories.begin(), categories.end(),
                     [&mime](const std::string& c) { return mime_matches_category(mime, c); });
}

std::vector<std::string> normalize_type_filters(const std::vector<std::string>& raw) {
  std::unordered_set<std::string> wanted;
  for (const auto& item : raw) {
    std::string name = util::to_lower(util::trim(item));
    if (is_facet_type(name)) wanted.insert(std::move(name));
  }
  std::vector<std::string> out;
  // Walking the canonical order, not the input, sorts the result and removes repeats: " PDF ",
  // "image", "foo", "pdf" gives image, pdf.
  for (const char* type : kFacetTypeOrder) {
    if (wanted.count(type)) out.emplace_back(type);
  }
  return out;
}

std::vector<std::string> normalize_type_filters(std::string_view raw) {
  return normalize_type_filters(util::split(raw, ','));
}

std::vector<std::string> normalize_type_filters(const Json& raw) {
  if (raw.is_string())
    return normalize_type_filters(std::string_view(raw.get_ref<const std::string&>()));
  return normalize_type_filters(detail::texts_of(raw));
}

std::optional<SqlClause> sql_type_include(const std::vector<std::string>& categories,
                                          std::string_view column) {
  auto out = any_type_predicate(categories, column);
  // The parentheses keep the inner ORs together when the caller joins this clause to others with
  // AND.
  if (out) out->clause = "(" + out->clause + ")";
  return out;
}

std::optional<SqlClause> sql_type_exclude(const std::vector<std::string>& categories,
                                          std::string_view column) {
  auto out = any_type_predicate(categories, column);
  // A LIKE over NULL yields NULL; COALESCE lets such rows pass unless "other" is excluded.
  if (out) out->clause = "COALESCE((" + out->clause + "), 0) = 0";
  // With "pdf" excluded, a NULL type gives NULL, then 0, and 0 = 0 keeps the row. With "other"
  // excluded, its IS NULL test gives 1, and 1 = 0 drops it.
  return out;
}

}  // namespace lumatrove::search
