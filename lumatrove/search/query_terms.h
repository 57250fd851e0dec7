// Parsers for the query language's person:, collection:, event:, similar: and date terms.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/util/json_fwd.h"

namespace lumatrove::search {

// A restriction on a file's effective date; every field optional. Plain value.
struct DateFilter {
  std::optional<int> year;   // 1000..9999 when parsed
  std::optional<int> month;  // 1..12
  std::optional<int> day;    // 1..31, only from a "date:" term

  // True when year, month and day are all absent.
  bool is_empty() const;
  // True when the filter names one unbroken stretch of time (a month needs a year, a day needs
  // both); a month without a year, and an empty filter, are not contiguous.
  bool is_contiguous() const;
  // {"year", "month", "day"}, absent fields as null.
  Json to_json() const;
  // "15 March 2026", "March 2026", "2026", "March" or ""; a month outside 1..12 counts as absent.
  std::string describe() const;

  bool operator==(const DateFilter&) const = default;
};

// The query with its terms of one kind taken out (white space tidied), and their values.
struct NamedTerms {
  std::string query;
  std::vector<std::string> values;  // trimmed, first-seen order, case-insensitive repeats dropped
};

// Every parser is a pure function of the text: it never throws, never looks anything up, and
// leaves text that is not a well-formed term of its kind in the free text. An empty query
// stands for an absent one. Thread-safe.

// "person:" terms: a double-quoted value, else the run of non-blank characters after the colon.
NamedTerms parse_person_terms(std::string_view query);
// "collection:" terms, as parse_person_terms.
NamedTerms parse_collection_terms(std::string_view query);
// "event:" terms, as parse_person_terms.
NamedTerms parse_event_terms(std::string_view query);
// "similar:" seed references as typed (a numeric id stays text).
NamedTerms parse_similar_terms(std::string_view query);
// "date:YYYY-M-D", "year:YYYY" and "month:M" terms; valid ones leave the text, invalid ones stay.
// The filter is nothing when no valid term was found.
std::pair<std::string, std::optional<DateFilter>> parse_date_terms(std::string_view query);

// The query with each "keyword:" term, as the parsers above find it, replaced by what `replace`
// makes of the term's whole text; the rest of the text unchanged. Pure when `replace` is.
std::string replace_named_terms(std::string_view query, std::string_view keyword,
                                const std::function<std::string(std::string_view)>& replace);

// True when the (non-empty) query holds a term of that kind; an empty quoted value counts.
bool has_person_terms(std::string_view query);
bool has_collection_terms(std::string_view query);
bool has_event_terms(std::string_view query);
bool has_similar_terms(std::string_view query);
// True when "year:", "month:" or "date:" starts a word anywhere, whatever follows it.
bool has_date_terms(std::string_view query);

// Turns the values of query terms into file ids for apply_query_terms. Each method returns the
// matching file ids (an empty set is an honest no-match), or nothing when resolution failed (a
// store that cannot be opened or read): the terms then stay in the text and restrict nothing.
// A method that throws counts as failed.
class QueryTermResolver {
 public:
  virtual ~QueryTermResolver() = default;
  virtual std::optional<std::vector<std::int64_t>> resolve_similar(
      const std::vector<std::string>& seed_refs) = 0;
  // Files that show every named person.
  virtual std::optional<std::vector<std::int64_t>> resolve_persons(
      const std::vector<std::string>& names) = 0;
  // Files whose effective date matches.
  virtual std::optional<std::vector<std::int64_t>> resolve_date(const DateFilter& filter) = 0;
  // Files common to every named collection.
  virtual std::optional<std::vector<std::int64_t>> resolve_collections(
      const std::vector<std::string>& names) = 0;
  // Files common to the events matching every name.
  virtual std::optional<std::vector<std::int64_t>> resolve_events(
      const std::vector<std::string>& names) = 0;
};

// The outcome of stripping and resolving a query's terms.
struct QueryTermRestriction {
  std::string text;  // what is left for the full-text engine
  // Intersection of the given within-set and every resolved set, ascending; nothing when no set.
  std::optional<std::vector<std::int64_t>> within_ids;
  // The set a text-less query lists: person, else collection, else event, else date.
  std::optional<std::vector<std::int64_t>> browse_ids;
  // The person set, ascending, when the person terms resolved.
  std::optional<std::vector<std::int64_t>> person_ids;
  // What each parser found (also when its resolution failed).
  std::vector<std::string> similar_refs;
  std::vector<std::string> persons;
  std::optional<DateFilter> date;
  std::vector<std::string> collections;
  std::vector<std::string> events;
};

// Strips similar:, person:, date, collection: and event: terms in that order, each parser on the
// text the one before left, and resolves each kind found through `resolver`. A kind that is not
// present, or whose resolution failed, leaves the text as it was. `within_ids` (nothing for no
// restriction) is intersected with every resolved set. Never throws.
QueryTermRestriction apply_query_terms(std::string_view query, QueryTermResolver& resolver,
                                       std::optional<std::vector<std::int64_t>> within_ids = {});

}  // namespace lumatrove::search
