/*
 * Checks how place names are folded, widened with abbreviations and matched, so that "st malo" can
 * meet "Saint-Malo". Folding lowercases text, removes accents and reduces punctuation to single
 * blanks, and the resulting tokens are looked up for variants. The variants are gathered under a
 * budget of 24 terms and joined with OR for full-text search. Alias coverage uses the same folding
 * and variants but reports the query tokens as they were given.
 */
#include "lumatrove/search/place_names.h"

#include <gtest/gtest.h>

#include "lumatrove/util/text.h"

namespace lumatrove::search {
namespace {

using Strings = std::vector<std::string>;

// The escapes are UTF-8 bytes. Some literals are cut in two because a \x escape swallows every hex
// digit after it: without the cut, \x9f followed by e would be read as \x9fe.
TEST(FoldText, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Le Mont-Saint-Michel", "le mont saint michel"},
      {"L'\xc3\x8ele-d'Yeu", "l ile d yeu"},
      {"S\xc3\xa3o Paulo", "sao paulo"},
      {"Stra\xc3\x9f"
       "e",
       "strasse"},
      {"St.\xe2\x80\x99s  (Old)_[Town]; x/y,z:w`a\xc2\xb4"
       "b",
       "st s old town x y z w a b"},
      {"  \t ", ""},
      {"-'.,;", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fold_text(c.in), c.out);
  }
  EXPECT_TRUE(norm_tokens("-'.,;").empty());
  EXPECT_EQ(norm_tokens("Saint-Tropez, Var"), (Strings{"saint", "tropez", "var"}));
}

// The folded token comes first, then its direct variants only: st does not lead to ste, although
// saint does. A token that folds to nothing has no variants.
TEST(TokenVariants, Table) {
  struct Case {
    const char* token;
    Strings variants;
  } cases[] = {
      {"st", {"st", "saint", "sainte"}},
      {"saint", {"saint", "st", "ste"}},
      {"ste", {"ste", "sainte", "saint"}},
      {"sainte", {"sainte", "st", "ste"}},
      {"mont", {"mont", "mt"}},
      {"mt", {"mt", "mount", "mont"}},
      {"St.", {"st", "saint", "sainte"}},
      {"Pt", {"pt", "port", "point"}},
      {"michel", {"michel"}},
      {"mont-saint-michel", {"mont saint michel"}},
      {"--", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(token_variants(c.token), c.variants);
  }
}

TEST(ReverseAbbreviations, BuiltInTableOrder) {
  Strings keys;
  for (const auto& [full, abbrevs] : kReverseAbbrev)
    keys.push_back(full + ">" + util::join(abbrevs, "|"));
  EXPECT_EQ(keys, (Strings{"saint>st|ste", "sainte>st|ste", "mount>mt", "mont>mt", "mountain>mtn",
                           "fort>ft", "port>pt", "point>pt"}));
}

TEST(BuildFtsQuery, ExpandsAndBounds) {
  EXPECT_EQ(build_fts_query("mont st michel"), "mont OR mt OR st OR saint OR sainte OR michel");
  EXPECT_EQ(build_fts_query(" -- "), "");
  // saint brings saint, st and ste; st then brings st, saint and sainte, of which only sainte is
  // new.
  EXPECT_EQ(build_fts_query("saint st"), "saint OR st OR ste OR sainte");  // repeats dropped

  Strings words;
  for (int i = 0; i < 30; ++i) words.push_back("w" + std::to_string(i));
  const Strings terms = util::split(build_fts_query(util::join(words, " ")), ' ');
  Strings kept;
  for (const auto& t : terms) {
    if (t != "OR") kept.push_back(t);
  }
  // Only terms count towards the budget, not the OR between them, so w24 to w29 are cut.
  EXPECT_EQ(kept, Strings(words.begin(), words.begin() + 24));
}

TEST(ExpandFtsTerms, BudgetIsExact) {
  // Eight three-variant tokens fill the 24-term budget exactly; a ninth adds nothing.
  auto full = expand_fts_terms("st st st st st st st st st");
  // One group per token, repeats included: here st st is not merged as it is in build_fts_query.
  ASSERT_EQ(full.size(), 8u);
  // 23 single terms leave room for one variant of the next token, then expansion stops.
  Strings words;
  for (int i = 0; i < 23; ++i) words.push_back("w" + std::to_string(i));
  words.push_back("st");
  words.push_back("after");
  auto cut = expand_fts_terms(util::join(words, " "));
  ASSERT_EQ(cut.size(), 24u);
  // The budget ends inside the group: saint, sainte and the later word no longer fit.
  EXPECT_EQ(cut.back(), Strings{"st"});
}

TEST(AliasCoverage, FoldingAndVariantsMatch) {
  auto [matched, missing] =
      alias_term_coverage({"st", "tropez", "nice"}, "Saint-Tropez, Var, France");
  EXPECT_EQ(matched, (Strings{"st", "tropez"}));
  EXPECT_EQ(missing, (Strings{"nice"}));
  // "st malo" meets "Saint-Malo" through folding and the saint variant.
  EXPECT_EQ(alias_term_coverage({"st", "malo"}, "Saint-Malo").first, (Strings{"st", "malo"}));
  // The text must be passed in folded; the token is folded by the function.
  EXPECT_TRUE(text_contains_token(fold_text("S\xc3\xa3o Paulo"), "S\xc3\xa3o"));
  EXPECT_TRUE(text_contains_token(fold_text("S\xc3\xa3o Paulo"), "sao"));
  EXPECT_TRUE(text_contains_token("stockholm", "st"));  // substring, not whole word
  EXPECT_FALSE(text_contains_token("", "st"));
  // Tokens come back as given, not folded.
  EXPECT_EQ(alias_term_coverage({"S\xc3\xa3o"}, "sao paulo").first, Strings{"S\xc3\xa3o"});
}

}  // namespace
}  // namespace lumatrove::search
