// The shared resolution of query terms: what reaches the full-text index, and the notices for
// what could not be resolved.
#include "lumatrove/term_resolution/term_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/fts_queries.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::term_resolution {
namespace {

using lumatrove::testing::CatalogFixture;
using ::testing::ElementsAre;

TEST(FullTextSafe, TermsLeftInTheTextBecomeWordsAndTheRestOfTheLanguageStays) {
  struct Case {
    const char* text;
    const char* safe;
  };
  const Case cases[] = {
      {"fox", "fox"},
      {"\"new york\" OR osa*", "\"new york\" OR osa*"},
      {"filename:groceries", "filename:groceries"},
      {"similar:7 fox", "\"similar:7\" fox"},
      {"person:\"\" fox", "\"person:\"\"\"\"\" fox"},
      {"Event:Trip", "\"Event:Trip\""},
      {"month:13 fox", "\"month:13\" fox"},
      {"YEAR:99999", "\"YEAR:99999\""},
      // Inside the index's own quoted strings nothing is touched.
      {"\"year:2020 trip\" fox", "\"year:2020 trip\" fox"},
      // Only at the start of a word.
      {"birthdate:1 fox", "birthdate:1 fox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(full_text_safe(c.text), c.safe);
  }
  std::vector<std::string> malformed;
  full_text_safe("month:13 year:2021 date:21-1-1 fox", &malformed);
  EXPECT_THAT(malformed, ElementsAre("month:13", "date:21-1-1"));
}

TEST(ResolveTerms, EveryKindIsResolvedOrNamedAsUnavailable) {
  CatalogFixture cat;
  lumatrove::testing::FileSpec spec;
  spec.modified_at = 1625097600;  // 2021-07-01
  const std::int64_t in2021 = cat.add_file(spec);
  spec.modified_at = 1700000000;  // 2023
  cat.add_file(spec);

  TermSources sources = TermSources::over(cat.conn(), cat.db_path().string());
  sources.open_collections = nullptr;  // this surface has no collections
  CatalogTermResolver resolver(std::move(sources));
  const ResolvedTerms out =
      resolve_terms("similar:3 year:2021 collection:Trips month:13 fox", resolver);
  EXPECT_EQ(out.terms.within_ids, (std::vector<std::int64_t>{in2021}));
  EXPECT_EQ(out.terms.text, "similar:3 collection:Trips month:13 fox");
  EXPECT_EQ(out.full_text, "\"similar:3\" \"collection:Trips\" \"month:13\" fox");
  EXPECT_THAT(out.notices,
              ElementsAre("similar: terms are not available in this search; searched as words.",
                          "collection: terms are not available in this search; searched as "
                          "words.",
                          "\"month:13\" is not a date term (year:YYYY, month:M or "
                          "date:YYYY-MM-DD); searched as words."));
  // What the index is handed parses.
  EXPECT_NO_THROW(db::fts_search(cat.conn(), out.full_text));

  // A catalog that cannot be read leaves the date term in the text and says why.
  TermSources broken;
  broken.with_catalog = [](const std::function<void(db::Connection&)>&) {
    throw db::SqliteError("unable to open database file", 14);
  };
  CatalogTermResolver failing(std::move(broken));
  const ResolvedTerms words = resolve_terms("year:2021 fox", failing);
  EXPECT_FALSE(words.terms.within_ids);
  EXPECT_EQ(words.full_text, "\"year:2021\" fox");
  EXPECT_THAT(words.notices, ElementsAre("Date terms are not available here: the catalog's dates "
                                         "cannot be read; searched as words."));
}

}  // namespace
}  // namespace lumatrove::term_resolution
