// The query-term parsers, the date filter and the resolver chain over them.
#include "lumatrove/search/query_terms.h"

#include <algorithm>
#include <iterator>

#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {
namespace {

// Parses the keyword and date terms of a query and turns them into sets of file ids. The
// named-term parsers share one routine and one pattern shape, and dates have their own three-pass
// parser. apply_query_terms chains them, handing each the text left by the one before. It asks the
// resolver for ids, intersects them into a running restriction, and removes a kind's terms from
// the text only once that kind has resolved. A failing resolver is logged and treated as no
// restriction.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.query_terms");
  return logger;
}

const char* const kMonthNames[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// Splits on white-space runs and re-joins with single blanks (also trims).
std::string tidy_whitespace(std::string_view text) {
  static const util::Regex kSpace(R"(\s+)");
  std::string out;
  for (const std::string& piece : kSpace.split(text)) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// Trims the ends only; blanks inside a quoted value are kept as typed.
std::string strip(std::string_view text) {
  static const util::Regex kEdges(R"(^\s+|\s+$)");
  return kEdges.replace_all(text, "");
}

// keyword, then a double-quoted value or, failing that, a run of non-blank characters.
const util::Regex& named_term_regex(std::string_view keyword) {
  // The keyword goes into the pattern unescaped, so it must hold no regex metacharacters. An
  // unclosed quote falls to the second alternative, making the value of event:"trip include the
  // quote mark. With a blank right after the colon nothing matches and the text stays.
  return util::cached_regex(std::string(keyword) + R"re(:(?:"([^"]*)"|(\S+)))re",
                            util::kRegexCaseless);
}

NamedTerms parse_named_terms(std::string_view query, std::string_view keyword) {
  NamedTerms out;
  if (query.empty()) return out;
  std::vector<std::string> seen;
  const std::string cleaned =
      named_term_regex(keyword).replace_all(query, [&](const util::RegexMatch& m) {
        // Tests whether the quoted group took part in the match, not whether it has content, so an
        // empty quoted value is recognised as such.
        const std::string value = strip(m.has_group(1) ? m.group(1) : m.group(2));
        if (!value.empty()) {
          // The lower-case key serves only to detect repeats; the value returned keeps the
          // spelling of its first occurrence.
          std::string key = util::to_lower(value);
          if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
            seen.push_back(std::move(key));
            out.values.push_back(value);
          }
        }
        // A blank, not an empty string, keeps the words on either side from fusing;
        // tidy_whitespace removes the surplus afterwards. Terms with an empty or repeated value
        // are cut out too.
        return std::string(" ");
      });
  out.query = tidy_whitespace(cleaned);
  return out;
}

bool has_named_terms(std::string_view query, std::string_view keyword) {
  return !query.empty() && named_term_regex(keyword).contains(query);
}

std::optional<int> small_number(const std::string& digits) {
  auto v = util::parse_decimal_digits(digits);
  // The bound keeps the narrowing cast to int in range.
  if (!v || *v > 1000000) return std::nullopt;
  return static_cast<int>(*v);
}

// An absent value is out of range, so a true result also means the optional may be dereferenced.
bool in_range(const std::optional<int>& v, int lo, int hi) {
  return v && *v >= lo && *v <= hi;
}

}  // namespace

bool DateFilter::is_empty() const {
  return !year && !month && !day;
}

bool DateFilter::is_contiguous() const {
  if (day) return year.has_value() && month.has_value();
  if (month) return year.has_value();
  return year.has_value();
}

Json DateFilter::to_json() const {
  Json d = Json::object();
  d["year"] = year ? Json(*year) : Json(nullptr);
  d["month"] = month ? Json(*month) : Json(nullptr);
  d["day"] = day ? Json(*day) : Json(nullptr);
  return d;
}

std::string DateFilter::describe() const {
  // The range check protects the array index, and a null name makes the cases below treat a bad
  // month as absent: year 2026 with month 13 gives "2026".
  const char* month_name = in_range(month, 1, 12) ? kMonthNames[*month - 1] : nullptr;
  if (year && month_name && day) {
    return std::to_string(*day) + " " + month_name + " " + std::to_string(*year);
  }
  if (year && month_name) return std::string(month_name) + " " + std::to_string(*year);
  if (year) return std::to_string(*year);
  if (month_name) return month_name;
  return {};
}

NamedTerms parse_person_terms(std::string_view query) {
  return parse_named_terms(query, "person");
}
NamedTerms parse_collection_terms(std::string_view query) {
  return parse_named_terms(query, "collection");
}
NamedTerms parse_event_terms(std::string_view query) {
  return parse_named_terms(query, "event");
}
NamedTerms parse_similar_terms(std::string_view query) {
  return parse_named_terms(query, "similar");
}

// Unlike the parsers, this calls `replace` for every occurrence, repeats and empty quoted values
// included, and does not tidy the white space.
std::string replace_named_terms(std::string_view query, std::string_view keyword,
                                const std::function<std::string(std::string_view)>& replace) {
  if (query.empty()) return {};
  return named_term_regex(keyword).replace_all(
      query, [&](const util::RegexMatch& m) { return replace(m.group(0)); });
}

bool has_person_terms(std::string_view query) {
  return has_named_terms(query, "person");
}
bool has_collection_terms(std::string_view query) {
  return has_named_terms(query, "collection");
}
bool has_event_terms(std::string_view query) {
  return has_named_terms(query, "event");
}
bool has_similar_terms(std::string_view query) {
  return has_named_terms(query, "similar");
}

bool has_date_terms(std::string_view query) {
  // The lookbehind stops "update:" from counting as "date:". No value is required, so a true
  // result does not promise that parse_date_terms will find a filter.
  static const util::Regex kAny(R"((?<!\w)(?:year|month|date):)", util::kRegexCaseless);
  return !query.empty() && kAny.contains(query);
}

std::pair<std::string, std::optional<DateFilter>> parse_date_terms(std::string_view query) {
  // The closing word boundary rejects overlong numbers: in "date:2024-3-155" no part is taken as a
  // day, and the whole term stays in the text.
  static const util::Regex kDate(R"((?<!\w)date:(\d{4})-(\d{1,2})-(\d{1,2})\b)",
                                 util::kRegexCaseless);
  static const util::Regex kYear(R"((?<!\w)year:(\d{1,4})\b)", util::kRegexCaseless);
  static const util::Regex kMonth(R"((?<!\w)month:(\d{1,2})\b)", util::kRegexCaseless);
  if (query.empty()) return {std::string(), std::nullopt};

  DateFilter filter;
  // Pass one: the last valid full date wins.
  std::string text = kDate.replace_all(query, [&](const util::RegexMatch& m) {
    const auto y = small_number(m.group(1));
    const auto mo = small_number(m.group(2));
    const auto d = small_number(m.group(3));
    // Returning the match itself puts an invalid term back unchanged, so it remains searchable
    // text.
    if (!in_range(y, 1000, 9999) || !in_range(mo, 1, 12) || !in_range(d, 1, 31)) return m.str();
    // All three fields are replaced together, so parts of two different full dates never mix.
    filter.year = y;
    filter.month = mo;
    filter.day = d;
    return std::string(" ");
  });
  // Passes two and three: the first valid value counts unless a full date set it already.
  text = kYear.replace_all(text, [&](const util::RegexMatch& m) {
    const auto y = small_number(m.group(1));
    if (!in_range(y, 1000, 9999)) return m.str();
    // A valid term leaves the text even when its value is not used: "year:2020 date:2024-3-15"
    // yields 15 March 2024 and no leftover year term.
    if (!filter.year) filter.year = y;
    return std::string(" ");
  });
  text = kMonth.replace_all(text, [&](const util::RegexMatch& m) {
    const auto mo = small_number(m.group(1));
    if (!in_range(mo, 1, 12)) return m.str();
    if (!filter.month) filter.month = mo;
    return std::string(" ");
  });
  std::string cleaned = tidy_whitespace(text);
  if (filter.is_empty()) return {std::move(cleaned), std::nullopt};
  return {std::move(cleaned), filter};
}

QueryTermRestriction apply_query_terms(std::string_view query, QueryTermResolver& resolver,
                                       std::optional<std::vector<std::int64_t>> within_ids) {
  QueryTermRestriction out;
  out.text = std::string(query);
  // narrow relies on std::set_intersection, which requires both inputs to be sorted.
  if (within_ids) std::sort(within_ids->begin(), within_ids->end());
  out.within_ids = std::move(within_ids);

  // Makes an exception equivalent to an empty optional returned by the resolver, so the callers
  // below have a single failure case to handle.
  auto call = [](auto&& fn) -> std::optional<std::vector<std::int64_t>> {
    try {
      return fn();
    } catch (...) {
      // A resolver failure means "no restriction from this kind", never a failed search.
      util::log_swallowed_failure(log(), "query term resolver", "no restriction from it");
      return std::nullopt;
    }
  };
  // Narrows out.within_ids but returns the kind's full set, sorted and without repeats. With
  // within_ids {1, 2, 3} and ids {5, 3, 3}, the restriction becomes {3} and the return value is
  // {3, 5}. An empty set leaves an empty restriction, which matches nothing, unlike an absent one.
  auto narrow = [&](std::vector<std::int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (!out.within_ids) {
      out.within_ids = ids;
    } else {
      std::vector<std::int64_t> both;
      std::set_intersection(out.within_ids->begin(), out.within_ids->end(), ids.begin(), ids.end(),
                            std::back_inserter(both));
      out.within_ids = std::move(both);
    }
    return ids;
  };

  std::optional<std::vector<std::int64_t>> person_set, date_set, collection_set, event_set;

  // Running first matters for nested text: similar:person:x is taken whole as a seed reference
  // before the person parser can see it. This set only narrows; it is never offered for browsing.
  NamedTerms similar = parse_similar_terms(out.text);
  out.similar_refs = similar.values;
  if (!similar.values.empty()) {
    if (auto ids = call([&] { return resolver.resolve_similar(similar.values); })) {
      narrow(std::move(*ids));
      out.text = similar.query;
    }
  }

  NamedTerms persons = parse_person_terms(out.text);
  out.persons = persons.values;
  if (!persons.values.empty()) {
    if (auto ids = call([&] { return resolver.resolve_persons(persons.values); })) {
      person_set = narrow(std::move(*ids));
      // The text advances only on success, so after a failure the next parser still sees these
      // terms.
      out.text = persons.query;
    }
  }

  std::pair<std::string, std::optional<DateFilter>> date = parse_date_terms(out.text);
  out.date = date.second;
  // Tests for a filter instead of a value list, because date terms combine into one filter.
  if (date.second) {
    if (auto ids = call([&] { return resolver.resolve_date(*date.second); })) {
      date_set = narrow(std::move(*ids));
      out.text = date.first;
    }
  }

  NamedTerms collections = parse_collection_terms(out.text);
  out.collections = collections.values;
  if (!collections.values.empty()) {
    if (auto ids = call([&] { return resolver.resolve_collections(collections.values); })) {
      collection_set = narrow(std::move(*ids));
      out.text = collections.query;
    }
  }

  NamedTerms events = parse_event_terms(out.text);
  out.events = events.values;
  if (!events.values.empty()) {
    if (auto ids = call([&] { return resolver.resolve_events(events.values); })) {
      event_set = narrow(std::move(*ids));
      out.text = events.query;
    }
  }

  out.person_ids = person_set;
  // Tests presence, not content: a person set that resolved to no files still wins over the later
  // kinds and lists nothing. The chosen set is not intersected with within_ids.
  if (person_set)
    out.browse_ids = person_set;
  else if (collection_set)
    out.browse_ids = collection_set;
  else if (event_set)
    out.browse_ids = event_set;
  else if (date_set)
    out.browse_ids = date_set;
  return out;
}

}  // namespace lumatrove::search
