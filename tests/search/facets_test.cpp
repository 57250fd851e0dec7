// Tests of type facets: the SQL and in-memory predicates agree, result filters, id lists, chips
// and the facet explanation.
#include "lumatrove/search/facets.h"

#include <gtest/gtest.h>

#include <set>

#include "lumatrove/util/errors.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::search {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using Strings = std::vector<std::string>;
using Ids = std::vector<std::int64_t>;

// One MIME type per row, with the facet type it belongs to.
const std::vector<std::pair<std::optional<std::string>, std::string>> kMimeTable = {
    {"image/jpeg", "image"},
    {"IMAGE/PNG", "image"},
    {"video/mp4", "video"},
    {"application/pdf", "pdf"},
    {"APPLICATION/PDF", "pdf"},
    {"audio/mpeg", "audio"},
    {"text/plain", "document"},
    {"application/vnd.ms-excel", "document"},
    {"application/msword", "document"},
    {"application/x-tex", "document"},
    {"application/zip", "archive"},
    {"application/x-7z-compressed", "archive"},
    {"application/gzip", "archive"},
    {"application/x-bzip2", "archive"},
    {"application/octet-stream", "other"},
    {"application/pdfx", "other"},  // patterns cover the whole type
    {"ximage/png", "other"},
    {"", "other"},
    {std::nullopt, "other"},
};

// Puts the same MIME table into the catalog and into a list of JSON rows, so that the SQL clauses
// and the in-memory filter can be run on equal data and their id sets compared.
class FacetSqlTest : public ::testing::Test {
 protected:
  FacetSqlTest() {
    for (const auto& [mime, type] : kMimeTable) {
      FileSpec spec;
      spec.mime_type = mime;
      const auto id = cat.add_file(spec);
      // ids[i] belongs to kMimeTable[i]. The tests use the shared index to work out the expected
      // ids, so both must keep the same order.
      ids.push_back(id);
      Json row = {{"file_id", id}, {"mime_type", mime ? Json(*mime) : Json(nullptr)}};
      rows.push_back(row);
    }
  }

  // Runs a clause against the catalog and returns the matching ids. A missing clause means no
  // restriction, so "1 = 1" stands in for it and selects all files. The table alias must stay f,
  // since the clauses refer to f.mime_type by default.
  std::set<std::int64_t> sql_ids(const std::optional<SqlClause>& clause) {
    std::set<std::int64_t> out;
    const std::string where = clause ? clause->clause : "1 = 1";
    for (const auto& row : cat.conn().query("SELECT f.id FROM files f WHERE " + where,
                                            clause ? clause->params : db::Params{})) {
      out.insert(row["id"].get<std::int64_t>());
    }
    return out;
  }
  static std::set<std::int64_t> memory_ids(const std::vector<Json>& kept) {
    std::set<std::int64_t> out;
    for (const auto& row : kept) out.insert(row["file_id"].get<std::int64_t>());
    return out;
  }

  CatalogFixture cat;
  Ids ids;
  std::vector<Json> rows;
};

// Tries each MIME type against all facet types and expects a match just for the one in the table.
// This catches patterns that overlap as well as gaps, with an empty or null type falling under
// "other".
TEST_F(FacetSqlTest, EveryMimeTypeFallsInExactlyItsOwnType) {
  for (std::size_t i = 0; i < kMimeTable.size(); ++i) {
    const auto& [mime, expected] = kMimeTable[i];
    SCOPED_TRACE(mime.value_or("<null>"));
    for (const char* type : kFacetTypeOrder) {
      EXPECT_EQ(mime_matches_category(mime, type), expected == type) << type;
    }
  }
  // An unknown type name matches nothing, while a known one is trimmed and compared without regard
  // to case.
  EXPECT_FALSE(mime_matches_category("image/png", "pictures"));
  EXPECT_TRUE(mime_matches_category("image/png", " IMAGE "));
}

// Checks the two implementations against each other and then against the table, because two
// filters with the same mistake would still agree.
TEST_F(FacetSqlTest, SqlAndMemoryAgreeForIncludeAndExcludeLists) {
  const std::vector<Strings> lists = {{"image"},          {"pdf"},
                                      {"document"},       {"archive"},
                                      {"other"},          {"image", "other"},
                                      {"video", "audio"}, {"pdf", "document", "archive"},
                                      {"bogus"}};
  for (const auto& list : lists) {
    SCOPED_TRACE(::testing::PrintToString(list));
    const auto include = sql_type_include(list);
    const auto exclude = sql_type_exclude(list);
    EXPECT_EQ(sql_ids(include), memory_ids(filter_results(rows, list, {}, std::nullopt)));
    EXPECT_EQ(sql_ids(exclude), memory_ids(filter_results(rows, {}, list, std::nullopt)));
    // Expected from the table itself.
    std::set<std::int64_t> in_list;
    for (std::size_t i = 0; i < kMimeTable.size(); ++i) {
      if (std::find(list.begin(), list.end(), kMimeTable[i].second) != list.end()) {
        in_list.insert(ids[i]);
      }
    }
    // Unknown names are dropped, which leaves an empty list and therefore no filter. Both sides
    // then keep all 19 rows, so the comparison with in_list, which is empty here, would not hold.
    if (list == Strings{"bogus"}) {
      EXPECT_FALSE(include.has_value());  // no clause at all
      EXPECT_FALSE(exclude.has_value());
    } else {
      EXPECT_EQ(sql_ids(include), in_list);
      // Exclusion must be the exact complement, rows with a null type included. For "pdf" that is
      // 19 - 2 = 17.
      EXPECT_EQ(sql_ids(exclude).size(), kMimeTable.size() - in_list.size());
    }
  }
}

TEST_F(FacetSqlTest, ClausesUseTheGivenColumnAndRefuseAnythingElse) {
  const auto clause = sql_type_include({"pdf"}, "mime");
  ASSERT_TRUE(clause);
  EXPECT_EQ(clause->clause, "((mime LIKE ?))");
  EXPECT_EQ(clause->params, (db::Params{"application/pdf"}));
  // LIKE on a NULL column gives NULL, and a row whose condition is NULL is not selected. COALESCE
  // turns that into 0, so excluding PDFs keeps the files without a MIME type.
  EXPECT_EQ(sql_type_exclude({"pdf"})->clause, "COALESCE(((f.mime_type LIKE ?)), 0) = 0");
  // A column name can't be bound as a parameter and becomes part of the SQL text, so a name that
  // is not accepted raises an error instead of reaching the statement.
  EXPECT_THROW(sql_type_include({"pdf"}, "mime_type) OR (1"), ValueError);
}

// Strings, lists and JSON values pass through the same rules: trim, ignore case, drop unknown
// names and entries that are not strings, remove repeats. The output follows the fixed type order,
// so " Archive " before "video" comes out after it.
TEST(FacetTypes, NormaliseKeepsKnownTypesOnceInCanonicalOrder) {
  EXPECT_EQ(normalize_type_filters(std::string_view("IMAGE, pdf,pictures, image")),
            (Strings{"image", "pdf"}));
  EXPECT_EQ(normalize_type_filters(Strings{"other", " Archive ", "video"}),
            (Strings{"video", "archive", "other"}));
  EXPECT_EQ(normalize_type_filters(Json(nullptr)), Strings{});
  EXPECT_EQ(normalize_type_filters(Json::array({"audio", 3, "image"})),
            (Strings{"image", "audio"}));
  EXPECT_EQ(kFacetTypePatterns[4].first, "document");
  EXPECT_EQ(kFacetTypePatterns[4].second,
            (Strings{"text/%", "application/msword", "application/vnd.%", "application/rtf",
                     "application/x-tex"}));
  EXPECT_EQ(facet_label("archive"), "Archives");
}

// The rows cover a numeric id, an id given as text, one that is not a number, a missing id and an
// entry that is no mapping at all. within_results drops the last three.
TEST(FacetFilters, WithinSetsAndMalformedResults) {
  const std::vector<Json> results = {
      {{"file_id", 1}, {"mime_type", "image/png"}},
      {{"file_id", "2"}, {"mime_type", "application/pdf"}},
      {{"file_id", "x"}, {"mime_type", "image/png"}},
      {{"mime_type", "image/png"}},
      Json("not a mapping"),
  };
  EXPECT_EQ(within_results(results, {1, 2}), (std::vector<Json>{results[0], results[1]}));
  // A within set that is given but empty lets no mapping through.
  EXPECT_EQ(filter_results(results, {}, {}, Ids{}), std::vector<Json>{results[4]});
  // Both conditions apply: the PDF is inside the id set but has the wrong type. The entry that is
  // no mapping passes filter_results untouched, unlike in within_results.
  EXPECT_EQ(filter_results(results, {"image"}, {}, Ids{1, 2}),
            (std::vector<Json>{results[0], results[4]}));
  // No within set means no limit, which is why the argument is optional: an empty set is a limit
  // that no row meets.
  EXPECT_EQ(filter_results(results, {}, {}, std::nullopt), results);
  EXPECT_EQ(within_results(results, {7}, "id"), std::vector<Json>{});
}

// Entries that are not whole numbers are skipped, "1.5" among them, and the first occurrence fixes
// the order. The default cap is 20000, so 20005 ids lose the last five.
TEST(FacetIds, ParseIdListSkipsJunkRepeatsAndStopsAtTheCap) {
  EXPECT_EQ(parse_id_list(std::string_view("3, a,3,7,,  9 ,1.5")), (Ids{3, 7, 9}));
  EXPECT_EQ(parse_id_list(Json::array({3, "a", 3, 7})), (Ids{3, 7}));
  EXPECT_EQ(parse_id_list(Json(nullptr)), Ids{});
  std::string many;
  for (int i = 1; i <= 20005; ++i) many += std::to_string(i) + ",";
  const auto capped = parse_id_list(std::string_view(many));
  ASSERT_EQ(capped.size(), 20000u);
  EXPECT_EQ(capped.back(), 20000);
  // Repeats do not use up the cap: the second 5 is skipped and 6 still fits into a limit of 2.
  EXPECT_EQ(parse_id_list(std::string_view("5,5,6,7"), 2), (Ids{5, 6}));
}

// Quotes keep several words in one chip. Repeats are found without regard to case and the first
// spelling stays, so "Beach" disappears, and so does the empty phrase. Serialising puts quotes
// round the chip with a space, so parsing the text again gives the same chips.
TEST(FacetChips, ParseSerialiseAddAndRemove) {
  const auto chips = parse_query_chips("beach \"new york\" Beach  \"\" sunset");
  EXPECT_EQ(chips, (Strings{"beach", "new york", "sunset"}));
  EXPECT_EQ(serialize_chips(chips), "beach \"new york\" sunset");
  EXPECT_EQ(parse_query_chips(serialize_chips(chips)), chips);
  EXPECT_EQ(parse_query_chips(""), Strings{});
  // The added text is parsed like a query, so one call can add several chips, and a chip that
  // already exists is not added twice.
  EXPECT_EQ(add_term(chips, "SUNSET dog \"red car\""),
            (Strings{"beach", "new york", "sunset", "dog", "red car"}));
  EXPECT_EQ(remove_chip(chips, std::string(" NEW YORK ")), (Strings{"beach", "sunset"}));
  EXPECT_EQ(remove_chip(chips, std::nullopt), chips);
}

// An unknown scope falls back to "global". With no scope given, the second argument decides, and
// true selects "within_results".
TEST(FacetScope, NormaliseAndExplain) {
  EXPECT_EQ(normalize_scope(std::string(" Within_Results ")), "within_results");
  EXPECT_EQ(normalize_scope(std::string("everywhere")), "global");
  EXPECT_EQ(normalize_scope(std::nullopt, true), "within_results");

  const Row empty = explain_facets(Json(nullptr));
  EXPECT_EQ(empty["summary"], "no query terms; across the whole archive");
  // Compares the raw text, so the order of the keys counts, and within_count must be present as
  // null when there is no count.
  EXPECT_EQ(empty.dump(),
            R"({"query_terms":[],"include_types":[],"exclude_types":[],"scope":"global",)"
            R"("within_count":null,"summary":"no query terms; across the whole archive"})");

  const Row full =
      explain_facets(Json("beach \"new york\""), {"pdf", "image"}, {"archive"}, kScopeWithin, 12);
  // The types are passed as pdf, image but named in the fixed type order by their labels. The
  // phrase loses its quotes in the summary.
  EXPECT_EQ(full["summary"],
            "terms: beach new york; only Images, PDF; excluding Archives; within 12 prior results");
  EXPECT_EQ(explain_facets(Json::array({"a", " "}), {}, {}, "bogus")["scope"], "global");
  // Blank terms are left out, and without a count the scope is described without a number.
  EXPECT_EQ(explain_facets(Json::array({"a", " "}), {}, {}, kScopeWithin)["summary"],
            "terms: a; within prior results");
}

// Members arrive in loose forms, as arrays or comma-separated text, and pass through the same
// clean-up as in the tests above: trimmed chips without repeats, types in fixed order, ids without
// junk.
TEST(FacetState, FromDictNormalisesEveryMember) {
  const auto state =
      SearchFacetState::from_json({{"query_chips", {" beach ", "", "BEACH", "new york"}},
                                   {"include_types", "pdf,IMAGE"},
                                   {"within_ids", "4,4,x,5"}});
  EXPECT_EQ(state.query_chips, (Strings{"beach", "new york"}));
  EXPECT_EQ(state.include_types, (Strings{"image", "pdf"}));
  EXPECT_EQ(state.within_ids, (Ids{4, 5}));
  EXPECT_EQ(state.scope, "within_results");  // a within set implies the scope
  EXPECT_EQ(state.query_string(), "beach \"new york\"");
  EXPECT_EQ(state.to_json()["within_ids"], Json::array({4, 5}));
  // The count is taken from the cleaned ids, so "4,4,x,5" counts as 2.
  EXPECT_EQ(state.explain()["within_count"], 2);

  // Without a query_chips member, the chips are parsed from the plain "query" text.
  const auto from_query = SearchFacetState::from_json({{"query", "dog cat"}});
  EXPECT_EQ(from_query.query_chips, (Strings{"dog", "cat"}));
  EXPECT_EQ(from_query.scope, "global");
  // Null input gives the default state. The two are compared through their JSON form, which covers
  // the members that to_json writes.
  EXPECT_EQ(SearchFacetState::from_json(Json(nullptr)).to_json(), SearchFacetState{}.to_json());
}

}  // namespace
}  // namespace lumatrove::search
