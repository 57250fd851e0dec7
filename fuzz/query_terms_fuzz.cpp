// A search query with its terms (person:, collection:, event:, similar:, date:, year:, month:):
// every parser on the whole text, the term replacer, and the stripping with a resolver that
// answers from the values it is given. The parsers never throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/search/query_terms.h"

namespace {

using namespace lumatrove::search;
using Ids = std::optional<std::vector<std::int64_t>>;

// Ids from the values' lengths; a value starting with "!" fails its resolution.
Ids ids_of(const std::vector<std::string>& values) {
  std::vector<std::int64_t> ids;
  for (const std::string& value : values) {
    if (!value.empty() && value[0] == '!') return std::nullopt;
    ids.push_back(static_cast<std::int64_t>(value.size() % 7));
  }
  return ids;
}

class EchoResolver : public QueryTermResolver {
 public:
  Ids resolve_similar(const std::vector<std::string>& refs) override { return ids_of(refs); }
  Ids resolve_persons(const std::vector<std::string>& names) override { return ids_of(names); }
  Ids resolve_date(const DateFilter& filter) override {
    (void)filter.describe();
    (void)filter.is_contiguous();
    return std::vector<std::int64_t>{filter.year.value_or(0) % 7};
  }
  Ids resolve_collections(const std::vector<std::string>& names) override { return ids_of(names); }
  Ids resolve_events(const std::vector<std::string>& names) override { return ids_of(names); }
};

void check_terms(const NamedTerms& terms, bool present) {
  // A parser that found a value found a term of its kind.
  if (!terms.values.empty() && !present) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  check_terms(parse_person_terms(query), has_person_terms(query));
  check_terms(parse_collection_terms(query), has_collection_terms(query));
  check_terms(parse_event_terms(query), has_event_terms(query));
  check_terms(parse_similar_terms(query), has_similar_terms(query));
  const auto [rest, date] = parse_date_terms(query);
  if (date) {
    if (date->is_empty() || !has_date_terms(query)) std::abort();
    (void)date->describe();
    if (date->year && (*date->year < 1000 || *date->year > 9999)) std::abort();
    if (date->month && (*date->month < 1 || *date->month > 12)) std::abort();
    if (date->day && (*date->day < 1 || *date->day > 31)) std::abort();
  }
  for (std::string_view keyword : {"person", "collection", "event", "similar"}) {
    (void)replace_named_terms(query, keyword, [](std::string_view term) {
      return "<" + std::string(term) + ">";
    });
  }
  EchoResolver resolver;
  const QueryTermRestriction restriction = apply_query_terms(query, resolver);
  (void)apply_query_terms(query, resolver, std::vector<std::int64_t>{0, 1, 2, 3});
  if (restriction.text.size() > query.size() + 1) std::abort();
  return 0;
}
