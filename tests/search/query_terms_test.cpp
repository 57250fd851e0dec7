/*
 * Pins down how a typed search string is split into plain words and structured terms, and how
 * those terms narrow a result set. The parsers return the remaining text together with the values
 * or date they took out. The last tests run the whole chain through apply_query_terms, with a
 * table-driven resolver supplying the id sets. A term that fails to resolve stays in the text, and
 * an absent id set is not the same as an empty one.
 */
#include "lumatrove/search/query_terms.h"
#include "lumatrove/util/json.h"

#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

namespace lumatrove::search {
namespace {

using Strings = std::vector<std::string>;
using Ids = std::vector<std::int64_t>;

// Keywords match in any letter case, and a repeated value is kept once, in its first spelling. An
// empty pair of quotes is removed but yields no value, while a keyword followed by a space or the
// end stays as typed. An unclosed quote becomes part of the value, which then ends at the next
// space. No word boundary is needed: myperson:Zoe gives up Zoe and leaves my behind.
TEST(NamedTerms, Table) {
  struct Case {
    const char* query;
    const char* cleaned;
    Strings values;
  } cases[] = {
      {"  beach   sunset ", "beach sunset", {}},
      {"person:Anna beach", "beach", {"Anna"}},
      {"person:anna PERSON:ANNA x", "x", {"anna"}},
      {R"(person:"Anna Maria"  trip)", "trip", {"Anna Maria"}},
      {R"(person:"  Bo  " x)", "x", {"Bo"}},
      {R"(person:"" x)", "x", {}},
      {"person: Anna", "person: Anna", {}},
      {"trip person:", "trip person:", {}},
      {"PerSon:Zoe", "", {"Zoe"}},
      {"myperson:Zoe rest", "my rest", {"Zoe"}},
      {R"(person:"Ann x)", "x", {"\"Ann"}},
      {"person:Anna collection:Trips", "collection:Trips", {"Anna"}},
      {"person:a person:b", "", {"a", "b"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    NamedTerms t = parse_person_terms(c.query);
    EXPECT_EQ(t.query, c.cleaned);
    EXPECT_EQ(t.values, c.values);
  }
}

// A parser removes only its own keyword and leaves the other terms as typed, quotes included. The
// presence tests go by form: an empty quoted value counts as present although parsing it yields
// nothing.
TEST(NamedTerms, EachKeywordIsItsOwn) {
  const char* q = "similar:42 collection:\"Summer 2024\" event:Wedding person:Bo";
  EXPECT_EQ(parse_similar_terms(q).values, Strings{"42"});
  EXPECT_EQ(parse_similar_terms(q).query, "collection:\"Summer 2024\" event:Wedding person:Bo");
  EXPECT_EQ(parse_collection_terms(q).values, Strings{"Summer 2024"});
  EXPECT_EQ(parse_event_terms(q).values, Strings{"Wedding"});
  EXPECT_TRUE(has_similar_terms(q));
  EXPECT_TRUE(has_event_terms(q));
  EXPECT_TRUE(has_person_terms("person:\"\""));
  EXPECT_FALSE(has_person_terms("person: x"));
  EXPECT_FALSE(has_collection_terms(""));
}

// A date beats a year; among several dates the last wins, among several valid years the first, and
// the losing valid terms are removed too. An invalid term stays and does not block a later one. A
// removed term leaves a space, hence the gap in ( ). Unlike person:, these keywords must start at
// a word boundary, and an underscore counts as part of a word.
TEST(DateTerms, Table) {
  struct Case {
    const char* query;
    const char* cleaned;
    std::optional<DateFilter> filter;
  } cases[] = {
      {"beach  trip", "beach trip", std::nullopt},
      {"date:2026-03-15 beach", "beach", DateFilter{2026, 3, 15}},
      {"DATE:2026-3-5", "", DateFilter{2026, 3, 5}},
      {"date:2024-02-31", "", DateFilter{2024, 2, 31}},  // no calendar check
      {"date:26-03-15", "date:26-03-15", std::nullopt},
      {"date:2026-13-01", "date:2026-13-01", std::nullopt},
      {"date:2026-03-15x", "date:2026-03-15x", std::nullopt},
      {"date:2020-01-01 date:2021-02-02", "", DateFilter{2021, 2, 2}},
      {"year:2023 beach", "beach", DateFilter{2023, std::nullopt, std::nullopt}},
      {"year:999", "year:999", std::nullopt},
      {"year:20231", "year:20231", std::nullopt},
      {"year:2023x", "year:2023x", std::nullopt},
      {"xyear:2023", "xyear:2023", std::nullopt},
      {"_year:2023", "_year:2023", std::nullopt},
      {"(year:2023)", "( )", DateFilter{2023, std::nullopt, std::nullopt}},
      {"year:2020 year:2021", "", DateFilter{2020, std::nullopt, std::nullopt}},
      {"year:999 year:2021", "year:999", DateFilter{2021, std::nullopt, std::nullopt}},
      {"date:2026-03-15 year:2020", "", DateFilter{2026, 3, 15}},
      {"month:13", "month:13", std::nullopt},
      {"month:7 year:2025", "", DateFilter{2025, 7, std::nullopt}},
      {"month:07", "", DateFilter{std::nullopt, 7, std::nullopt}},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [cleaned, filter] = parse_date_terms(c.query);
    EXPECT_EQ(cleaned, c.cleaned);
    EXPECT_EQ(filter, c.filter);
  }
}

// A true result does not promise that parse_date_terms will return a filter.
TEST(DateTerms, PresenceTestIgnoresValidity) {
  EXPECT_TRUE(has_date_terms("trip YEAR:abc"));
  EXPECT_TRUE(has_date_terms("month:"));
  EXPECT_FALSE(has_date_terms("newyear:2020"));
  EXPECT_FALSE(has_date_terms(""));
}

// A month outside 1 to 12 is ignored, so {2026, 13} reads as the whole year and counts as
// contiguous. A month without a year, or a day without a month, recurs and so forms no single
// span.
TEST(DateFilter, DescribeAndShape) {
  struct Case {
    DateFilter f;
    const char* description;
    bool contiguous;
  } cases[] = {
      {{2026, 3, 15}, "15 March 2026", true},
      {{2026, 12, std::nullopt}, "December 2026", true},
      {{2026, std::nullopt, std::nullopt}, "2026", true},
      {{2026, std::nullopt, 4}, "2026", false},
      {{std::nullopt, 5, std::nullopt}, "May", false},
      {{2026, 13, std::nullopt}, "2026", true},
      {{std::nullopt, std::nullopt, std::nullopt}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.f.describe(), c.description);
    EXPECT_EQ(c.f.is_contiguous(), c.contiguous);
  }
  EXPECT_TRUE(DateFilter{}.is_empty());
  EXPECT_EQ(DateFilter({2026, 3, std::nullopt}).to_json().dump(),
            R"({"year":2026,"month":3,"day":null})");
}

// Answers from a fixed table keyed "kind:first value"; a missing key means resolution failed.
class TableResolver : public QueryTermResolver {
 public:
  std::map<std::string, Ids> sets;
  bool throw_on_person = false;
  Strings calls;

  // The kind is recorded before the search, so failed lookups appear in calls too. The key uses
  // the first value, so values must not be empty.
  std::optional<Ids> lookup(const std::string& kind, const Strings& values) {
    calls.push_back(kind);
    auto it = sets.find(kind + ":" + values.front());
    if (it == sets.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Ids> resolve_similar(const Strings& refs) override {
    return lookup("similar", refs);
  }
  std::optional<Ids> resolve_persons(const Strings& names) override {
    // Throws before lookup runs, so this call leaves no entry in calls.
    if (throw_on_person) throw std::runtime_error("face store unreadable");
    return lookup("person", names);
  }
  std::optional<Ids> resolve_date(const DateFilter& f) override {
    return lookup("date", {std::to_string(f.year.value_or(0))});
  }
  std::optional<Ids> resolve_collections(const Strings& names) override {
    return lookup("collection", names);
  }
  std::optional<Ids> resolve_events(const Strings& names) override {
    return lookup("event", names);
  }
};

// Intersecting the caller's {1, 2, 3, 5} with the four resolved sets leaves {3, 5}. browse_ids
// takes the person set whole, in ascending order, so it keeps 8 although the intersection drops
// it. X is reported in collections even though resolving it failed.
TEST(ApplyQueryTerms, ChainsIntersectsAndPicksTheBrowseSet) {
  TableResolver r;
  r.sets = {{"similar:7", {9, 3, 5, 1}},
            {"person:Anna", {5, 3, 8}},
            {"date:2024", {3, 5, 6}},
            {"event:Trip", {5, 3}}};
  // The collection resolver fails: its term stays in the text and restricts nothing.
  auto out = apply_query_terms("similar:7 person:Anna  year:2024 collection:X event:Trip beach", r,
                               Ids{1, 2, 3, 5});
  EXPECT_EQ(r.calls, (Strings{"similar", "person", "date", "collection", "event"}));
  EXPECT_EQ(out.text, "collection:X beach");
  EXPECT_EQ(out.within_ids, (Ids{3, 5}));
  EXPECT_EQ(out.browse_ids, (Ids{3, 5, 8}));  // the person set
  EXPECT_EQ(out.collections, Strings{"X"});
}

// An exception from a resolver counts as a failed resolution: the term stays in the text and the
// event term is still applied.
TEST(ApplyQueryTerms, FailuresAndAbsentKindsLeaveTheTextAlone) {
  TableResolver r;
  r.throw_on_person = true;
  r.sets = {{"event:Trip", {}}};
  auto out = apply_query_terms("person:Anna   event:Trip", r);
  EXPECT_EQ(out.text, "person:Anna");
  EXPECT_EQ(out.within_ids, Ids{});  // an honest no-match empties the set
  EXPECT_EQ(out.browse_ids, Ids{});

  auto plain = apply_query_terms("  just  words ", r);
  EXPECT_EQ(plain.text, "  just  words ");  // no parser found anything, text untouched
  EXPECT_EQ(plain.within_ids, std::nullopt);
  EXPECT_EQ(plain.browse_ids, std::nullopt);
}

}  // namespace
}  // namespace lumatrove::search
