// Type facets, result filters, query chips and the facet explanation.
#include "lumatrove/search/facets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "lumatrove/constants.h"
#include "lumatrove/errors.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

namespace {

// Sorts files into type facets and handles the request values around them. One pattern table,
// derived from the shared MIME patterns, drives both the in-memory test on a MIME type and the SQL
// predicates, so a change to the patterns affects both. Request lists are normalised before use,
// which drops unknown types and puts the rest in display order. The remaining code restricts
// results to earlier ids, splits query text into chips and back, and combines these pieces in
// SearchFacetState, whose scope depends on the ids being parsed first.
std::vector<std::string> shared_patterns(std::string_view key) {
  std::vector<std::string> out;
  for (const auto& entry : FILE_TYPE_MIME_PATTERNS) {
    if (key != entry.key) continue;
    for (const char* pattern : entry.patterns) {
      if (pattern) out.emplace_back(pattern);
    }
  }
  return out;
}

// Produces one entry per type in FACET_TYPE_ORDER, in that order. "other" gets an empty list,
// because it is defined as whatever the remaining types do not match.
std::vector<std::pair<std::string, std::vector<std::string>>> build_patterns() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const char* type : FACET_TYPE_ORDER) {
    const std::string_view name = type;
    std::vector<std::string> patterns;
    if (name == "pdf") {
      patterns = {"application/pdf"};
    } else if (name == "document") {
      // PDF has its own facet, so documents and PDFs can be chosen apart.
      for (auto& p : shared_patterns("document")) {
        if (p != "application/pdf") patterns.push_back(std::move(p));
      }
    } else if (name != "other") {
      patterns = shared_patterns(name);
    }
    out.emplace_back(type, std::move(patterns));
  }
  return out;
}

// The pointer refers into the global table and stays valid while the program runs. A null result
// means an unknown type, whereas "other" gives a pointer to an empty list; callers have to tell
// the two apart where it matters.
const std::vector<std::string>* patterns_of(std::string_view type) {
  for (const auto& [name, patterns] : FACET_TYPE_PATTERNS) {
    if (name == type) return &patterns;
  }
  return nullptr;
}

// Compares exactly, so the name must already be trimmed and lower-cased.
bool is_facet_type(std::string_view name) {
  return std::find(FACET_TYPE_ORDER.begin(), FACET_TYPE_ORDER.end(), name) !=
         FACET_TYPE_ORDER.end();
}

// The anchored, caseless expression of a LIKE pattern: "%" any run, "_" any one character.
std::string like_expression(const std::string& pattern) {
  // For example, "image/%" becomes "image\/.*". The expression contains no anchors of its own; the
  // callers get the anchoring from full_match.
  std::string expr;
  for (char c : pattern) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '%') {
      expr += ".*";
    } else if (c == '_') {
      expr += ".";
    } else if (u < 0x80 && !std::isalnum(u)) {
      // ASCII punctuation is escaped so that a character such as the dot in "vnd.ms" stands for
      // itself and not for any character. Bytes from 0x80 up pass unescaped, since a backslash
      // inside a UTF-8 sequence would break it.
      expr += '\\';
      expr += c;
    } else {
      expr += c;
    }
  }
  return expr;
}

// Dot-all is needed because "%" stands for any run of characters, line breaks included. The
// compiled table and the fallback in matches_pattern must share these flags to give equal answers.
constexpr unsigned kLikeFlags = util::kRegexCaseless | util::kRegexDotAll;

bool matches_pattern(const std::string& mime, const std::string& pattern) {
  // Every facet pattern is compiled once, on first use, before any match runs; the static's
  // initialisation is thread-safe, and afterwards the map is only read, so request threads may
  // match at once without a lock.
  static const std::unordered_map<std::string, util::Regex> compiled = [] {
    std::unordered_map<std::string, util::Regex> out;
    for (const auto& [type, patterns] : FACET_TYPE_PATTERNS) {
      // try_emplace leaves an existing entry alone, so a pattern listed under two types is kept
      // once.
      for (const auto& p : patterns) out.try_emplace(p, like_expression(p), kLikeFlags);
    }
    return out;
  }();
  const auto it = compiled.find(pattern);
  // A pattern that is not in the table still works, through the regex cache.
  if (it != compiled.end()) return it->second.full_match(mime);
  return util::cached_regex(like_expression(pattern), kLikeFlags).full_match(mime);
}

// Column names are joined into the SQL text because a bound parameter cannot stand for an
// identifier, so their form is checked here. "mime_type" and "f.mime_type" pass; "a.b.c" or a name
// with a space throws ValueError.
void check_column(std::string_view column) {
  static const util::Regex plain_column(
      R"re([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)?)re");
  if (!plain_column.full_match(column)) {
    throw ValueError("not a column reference: " + util::py_repr(column));
  }
}

// One category's predicate over `column`, its parameters appended to `params`.
std::string category_predicate(const std::string& category, const std::string& column,
                               db::Params& params) {
  // Each "?" is added together with its parameter, so placeholders and values stay in step. Keep
  // the two lines paired when changing either loop.
  std::vector<std::string> parts;
  // "other" is the negation of all remaining types: a row qualifies when none of their patterns
  // match, hence the AND.
  if (category == "other") {
    for (const auto& [name, patterns] : FACET_TYPE_PATTERNS) {
      if (name == "other") continue;
      for (const auto& pattern : patterns) {
        // NOT LIKE on a NULL column gives NULL, not true. The IS NULL branch is what places rows
        // without a MIME type under "other".
        parts.push_back("(" + column + " NOT LIKE ? OR " + column + " IS NULL)");
        params.emplace_back(pattern);
      }
    }
    return parts.empty() ? "1 = 1" : "(" + util::join(parts, " AND ") + ")";
  }
  const auto* patterns = patterns_of(category);
  // A type without patterns matches no row. The constant keeps the statement valid where an empty
  // pair of parentheses would be a syntax error.
  if (!patterns || patterns->empty()) return "0 = 1";
  for (const auto& pattern : *patterns) {
    parts.push_back(column + " LIKE ?");
    params.emplace_back(pattern);
  }
  return "(" + util::join(parts, " OR ") + ")";
}

// Accepts surrounding blanks and one leading sign, so " -12 " gives -12 and "+5" gives 5. Text
// that is blank or not a whole number yields nothing instead of an error.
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
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 7.0 gives 7, while 7.5, NaN and infinity give nothing. The bound lies just below the largest
    // 64-bit integer, about 9.22e18, because converting a real outside the integer's range is
    // undefined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
      return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
  }
  if (value.is_string()) return whole_number(value.get<std::string>());
  return std::nullopt;
}

// A result that is not an object, lacks the key or holds an unusable value has no id, and the
// callers treat it as not belonging to the allowed set.
std::optional<std::int64_t> result_id(const Json& result, std::string_view id_key) {
  if (!result.is_object()) return std::nullopt;
  const auto it = result.find(std::string(id_key));
  if (it == result.end()) return std::nullopt;
  return usable_id(*it);
}

// Numbers keep their JSON form, so an id sent as 42 reaches whole_number as "42", just like one
// sent as a string.
std::string item_text(const Json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_null()) return "None";
  return item.dump();
}

std::vector<std::string> texts_of(const Json& items) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) out.push_back(item_text(item));
  return out;
}

// The key for comparing chips. The chips themselves keep the spelling in which they were entered.
std::string fold(std::string_view text) {
  return util::to_lower(text);
}

std::string labels_of(const std::vector<std::string>& types) {
  std::vector<std::string> labels;
  for (const auto& type : types) labels.push_back(facet_label(type));
  return util::join(labels, ", ");
}

}  // namespace

// Built during static initialisation, so static initialisers in other source files must not depend
// on it. It is constant afterwards, which allows concurrent reads.
const std::vector<std::pair<std::string, std::vector<std::string>>> FACET_TYPE_PATTERNS =
    build_patterns();

// An unknown type gives an empty string, not an error.
std::string facet_label(std::string_view type) {
  for (const auto& [name, label] : FACET_TYPE_LABELS) {
    if (type == name) return label;
  }
  return {};
}

// The in-memory counterpart of category_predicate; the two must agree on which files a type
// covers, above all for "other".
bool mime_matches_category(const std::optional<std::string>& mime, std::string_view category) {
  const std::string cat = util::to_lower(util::trim(category));
  if (cat == "other") {
    // A missing or empty MIME type belongs to "other", like a NULL column in the SQL predicate.
    if (!mime || mime->empty()) return true;
    for (const auto& [name, patterns] : FACET_TYPE_PATTERNS) {
      if (name == "other") continue;
      for (const auto& pattern : patterns) {
        if (matches_pattern(*mime, pattern)) return false;
      }
    }
    return true;
  }
  const auto* patterns = patterns_of(cat);
  // An unknown category matches nothing, and a missing MIME type matches no category except
  // "other", handled above.
  if (!patterns || !mime) return false;
  return std::any_of(patterns->begin(), patterns->end(),
                     [&mime](const std::string& p) { return matches_pattern(*mime, p); });
}

// An empty list gives false, which as an include filter would reject everything. filter_results
// therefore checks that the list is non-empty before calling.
bool mime_matches_any(const std::optional<std::string>& mime,
                      const std::vector<std::string>& categories) {
  return std::any_of(categories.begin(), categories.end(),
                     [&mime](const std::string& c) { return mime_matches_category(mime, c); });
}

// The result follows FACET_TYPE_ORDER and not the input order, and repeats collapse in the set.
// The input " PDF ", "bogus", "pdf" gives just "pdf", and a list of unknown names gives an empty
// list, which the filters read as no restriction.
std::vector<std::string> normalize_type_filters(const std::vector<std::string>& raw) {
  std::unordered_set<std::string> wanted;
  for (const auto& item : raw) {
    std::string name = util::to_lower(util::trim(item));
    if (is_facet_type(name)) wanted.insert(std::move(name));
  }
  std::vector<std::string> out;
  for (const char* type : FACET_TYPE_ORDER) {
    if (wanted.count(type)) out.emplace_back(type);
  }
  return out;
}

std::vector<std::string> normalize_type_filters(std::string_view raw) {
  return normalize_type_filters(util::split(raw, ','));
}

std::vector<std::string> normalize_type_filters(const Json& raw) {
  // The explicit string_view selects the comma-splitting overload. JSON that is neither text nor
  // an array ends up as an empty list.
  if (raw.is_string())
    return normalize_type_filters(std::string_view(raw.get_ref<const std::string&>()));
  return normalize_type_filters(texts_of(raw));
}

namespace {

// The OR of the categories' predicates over `column` with their parameters, or nothing when no
// category is known.
std::optional<SqlClause> any_type_predicate(const std::vector<std::string>& categories,
                                            std::string_view column) {
  // Checked before the types, so a malformed column throws even when no category is known and no
  // SQL would be built.
  check_column(column);
  const auto types = normalize_type_filters(categories);
  if (types.empty()) return std::nullopt;
  SqlClause out;
  std::vector<std::string> predicates;
  for (const auto& type : types) {
    // The predicates share one parameter list, filled in the order in which they are joined, so
    // the placeholders line up across categories.
    predicates.push_back(category_predicate(type, std::string(column), out.params));
  }
  out.clause = util::join(predicates, " OR ");
  return out;
}

}  // namespace

std::optional<SqlClause> sql_type_include(const std::vector<std::string>& categories,
                                          std::string_view column) {
  auto out = any_type_predicate(categories, column);
  // The outer parentheses keep the ORs together when the caller joins this clause to others with
  // AND. An absent result means that no condition is to be added.
  if (out) out->clause = "(" + out->clause + ")";
  return out;
}

// Reuses the include predicate and keeps the rows for which it is not true. With "pdf" excluded, a
// row of type application/pdf makes the predicate 1, and 1 = 0 drops it.
std::optional<SqlClause> sql_type_exclude(const std::vector<std::string>& categories,
                                          std::string_view column) {
  auto out = any_type_predicate(categories, column);
  // A LIKE over NULL yields NULL; COALESCE lets such rows pass unless "other" is excluded.
  if (out) out->clause = "COALESCE((" + out->clause + "), 0) = 0";
  return out;
}

namespace {

// The cap counts the ids kept, not the items read: with a cap of 2, the items 5, x, 5, 7, 9 give 5
// and 7. Unreadable items and repeats are skipped, and the order of first appearance is kept.
std::vector<std::int64_t> collect_ids(const std::vector<std::string>& items, std::size_t cap) {
  std::vector<std::int64_t> out;
  std::unordered_set<std::int64_t> seen;
  for (const auto& item : items) {
    if (out.size() >= cap) break;
    const auto id = whole_number(item);
    if (!id || !seen.insert(*id).second) continue;
    out.push_back(*id);
  }
  return out;
}

}  // namespace

std::vector<std::int64_t> parse_id_list(std::string_view raw, std::size_t cap) {
  return collect_ids(util::split(raw, ','), cap);
}

// Takes the ids as comma-separated text or as an array; other JSON gives an empty list.
std::vector<std::int64_t> parse_id_list(const Json& raw, std::size_t cap) {
  if (raw.is_string())
    return parse_id_list(std::string_view(raw.get_ref<const std::string&>()), cap);
  return collect_ids(texts_of(raw), cap);
}

// Keeps the order of `results`, not that of the prior ids. An empty id list leaves nothing, and
// entries without a usable id are dropped.
std::vector<Json> within_results(const std::vector<Json>& results,
                                 const std::vector<std::int64_t>& prior_ids,
                                 std::string_view id_key) {
  const std::unordered_set<std::int64_t> allowed(prior_ids.begin(), prior_ids.end());
  std::vector<Json> out;
  for (const auto& result : results) {
    const auto id = result_id(result, id_key);
    if (id && allowed.count(*id)) out.push_back(result);
  }
  return out;
}

std::vector<Json> filter_results(const std::vector<Json>& results,
                                 const std::vector<std::string>& include_types,
                                 const std::vector<std::string>& exclude_types,
                                 const std::optional<std::vector<std::int64_t>>& within_ids,
                                 std::string_view mime_key, std::string_view id_key) {
  const auto include = normalize_type_filters(include_types);
  const auto exclude = normalize_type_filters(exclude_types);
  std::optional<std::unordered_set<std::int64_t>> allowed;
  // An absent id list means no restriction, while a present but empty one lets no object through.
  // The optional keeps these two cases apart.
  if (within_ids) allowed.emplace(within_ids->begin(), within_ids->end());
  std::vector<Json> out;
  for (const auto& result : results) {
    // Entries that are not objects have no type or id to test and are passed on unfiltered, unlike
    // in within_results.
    if (!result.is_object()) {
      out.push_back(result);
      continue;
    }
    std::optional<std::string> mime;
    const auto it = result.find(std::string(mime_key));
    // A MIME value that is missing or not a string leaves `mime` unset, so the entry counts as
    // "other" in both tests below.
    if (it != result.end() && it->is_string()) mime = it->get<std::string>();
    if (!include.empty() && !mime_matches_any(mime, include)) continue;
    // Exclusion has the last word: a type named in both lists is dropped.
    if (!exclude.empty() && mime_matches_any(mime, exclude)) continue;
    if (allowed) {
      const auto id = result_id(result, id_key);
      if (!id || !allowed->count(*id)) continue;
    }
    out.push_back(result);
  }
  return out;
}

std::vector<std::string> parse_query_chips(std::string_view query) {
  // The quoted form is tried first, so the text beach "new york" gives two tokens. If the closing
  // quotation mark is missing, the second form takes over and splits at the space.
  static const util::Regex token(R"re("[^"]*"|\S+)re");
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& match : token.find_all(query)) {
    const std::string& raw = match.str();
    // The length test matters for a lone quotation mark, which is its own first and last
    // character. It stays a chip as it is instead of being stripped as a pair.
    std::string chip = raw.size() >= 2 && raw.front() == '"' && raw.back() == '"'
                           ? util::trim(std::string_view(raw).substr(1, raw.size() - 2))
                           : util::trim(raw);
    // Repeats are found without regard to case and the first spelling is kept, so "Beach beach"
    // gives "Beach". Empty quotation marks give no chip.
    if (chip.empty() || !seen.insert(fold(chip)).second) continue;
    out.push_back(std::move(chip));
  }
  return out;
}

// The counterpart of parse_query_chips: a chip containing white space is put in quotation marks,
// as it would otherwise come back as several chips.
std::string serialize_chips(const std::vector<std::string>& chips) {
  static const util::Regex space(R"re(\s)re");
  std::vector<std::string> parts;
  for (const auto& chip : chips) {
    std::string text = util::trim(chip);
    if (text.empty()) continue;
    parts.push_back(space.contains(text) ? "\"" + text + "\"" : text);
  }
  return util::join(parts, " ");
}

// The term is parsed like a query, so it can add several chips at once. Existing chips are kept
// unchanged and in front, and a new one differing from them just in case is dropped.
std::vector<std::string> add_term(const std::vector<std::string>& chips, std::string_view term) {
  std::vector<std::string> out = chips;
  std::unordered_set<std::string> present;
  for (const auto& chip : chips) present.insert(fold(chip));
  for (auto& chip : parse_query_chips(term)) {
    if (present.insert(fold(chip)).second) out.push_back(std::move(chip));
  }
  return out;
}

std::vector<std::string> remove_chip(const std::vector<std::string>& chips,
                                     const std::optional<std::string>& term) {
  if (!term) return chips;
  // The term is trimmed and compared as a whole, without being split into chips. All chips equal
  // to it apart from case are removed.
  const std::string target = fold(util::trim(*term));
  std::vector<std::string> out;
  for (const auto& chip : chips) {
    if (fold(chip) != target) out.push_back(chip);
  }
  return out;
}

// A valid value wins over the presence of ids; anything else falls back to whether a within set
// was given.
std::string normalize_scope(const std::optional<std::string>& raw, bool has_within_ids) {
  if (raw) {
    const std::string value = util::to_lower(util::trim(*raw));
    if (value == SCOPE_GLOBAL || value == SCOPE_WITHIN) return value;
  }
  return has_within_ids ? SCOPE_WITHIN : SCOPE_GLOBAL;
}

Row explain_facets(const Json& query, const std::vector<std::string>& include_types,
                   const std::vector<std::string>& exclude_types, std::string_view scope,
                   std::optional<std::int64_t> within_count) {
  std::vector<std::string> terms;
  if (query.is_string()) {
    terms = parse_query_chips(query.get_ref<const std::string&>());
  } else if (query.is_array()) {
    for (auto& text : texts_of(query)) {
      // Array items are taken as complete terms, so an item with spaces is not split and repeats
      // remain.
      if (!util::trim(text).empty()) terms.push_back(std::move(text));
    }
  } else if (!query.is_null()) {
    terms = parse_query_chips(item_text(query));
  }
  const auto include = normalize_type_filters(include_types);
  const auto exclude = normalize_type_filters(exclude_types);
  // Matches the exact constant alone, so a raw request value must go through normalize_scope
  // first.
  const std::string scope_value = scope == SCOPE_WITHIN ? SCOPE_WITHIN : SCOPE_GLOBAL;

  std::vector<std::string> parts;
  parts.push_back(terms.empty() ? "no query terms" : "terms: " + util::join(terms, " "));
  if (!include.empty()) parts.push_back("only " + labels_of(include));
  if (!exclude.empty()) parts.push_back("excluding " + labels_of(exclude));
  if (scope_value == SCOPE_WITHIN) {
    parts.push_back(within_count ? "within " + std::to_string(*within_count) + " prior results"
                                 : "within prior results");
  } else {
    parts.push_back("across the whole archive");
  }

  Row out = Row::object();
  out["query_terms"] = terms;
  out["include_types"] = include;
  out["exclude_types"] = exclude;
  out["scope"] = scope_value;
  // The count is reported even for a global scope, although the summary mentions it just for a
  // within scope.
  out["within_count"] = within_count ? Json(*within_count) : Json(nullptr);
  out["summary"] = util::join(parts, "; ");
  return out;
}

std::string SearchFacetState::query_string() const {
  return serialize_chips(query_chips);
}

Row SearchFacetState::to_dict() const {
  Row out = Row::object();
  out["query_chips"] = query_chips;
  out["include_types"] = include_types;
  out["exclude_types"] = exclude_types;
  out["scope"] = scope;
  out["within_ids"] = within_ids;
  return out;
}

SearchFacetState SearchFacetState::from_dict(const Json& data) {
  SearchFacetState state;
  const Json empty = Json::object();
  const Json& d = data.is_object() ? data : empty;
  // Returns a copy, with null for a missing key, so the readers below handle absent and null
  // members in the same way.
  const auto member = [&d](const char* key) -> Json {
    const auto it = d.find(key);
    return it == d.end() ? Json(nullptr) : *it;
  };
  // "query" is a fallback for data without the "query_chips" key; a key that is present but null
  // still takes the other branch and gives no chips.
  if (!d.contains("query_chips")) {
    const Json query = member("query");
    state.query_chips = parse_query_chips(query.is_string() ? query.get<std::string>() : "");
  } else {
    const Json chips = member("query_chips");
    // Serialising and parsing again trims the chips, drops empty ones and removes repeats.
    state.query_chips = parse_query_chips(chips.is_string() ? chips.get<std::string>()
                                                            : serialize_chips(texts_of(chips)));
  }
  state.within_ids = parse_id_list(member("within_ids"));
  state.include_types = normalize_type_filters(member("include_types"));
  state.exclude_types = normalize_type_filters(member("exclude_types"));
  const Json scope = member("scope");
  // Relies on within_ids having been filled above: without a valid scope, one usable id is enough
  // to select the within scope.
  state.scope = normalize_scope(
      scope.is_string() ? std::optional<std::string>(scope.get<std::string>()) : std::nullopt,
      !state.within_ids.empty());
  return state;
}

// The count is left out for an empty id list, so the summary does not speak of 0 prior results.
Row SearchFacetState::explain() const {
  return explain_facets(
      Json(query_chips), include_types, exclude_types, scope,
      within_ids.empty() ? std::nullopt : std::optional<std::int64_t>(within_ids.size()));
}

}  // namespace lumatrove::search
