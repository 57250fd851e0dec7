/*
 * Checks how query text becomes words and word pairs, how these are looked up in other text, and
 * how the matches turn into a score. The tests call free functions and share no state. The scoring
 * table builds its provider results by hand with detail(), so a wrong score there comes from the
 * boost calculation and not from matching.
 */
#include "lumatrove/search/tokens.h"

#include <gtest/gtest.h>

#include "lumatrove/search/query_intent.h"
#include "tests/search/term_detail.h"

namespace lumatrove::search {
namespace {

using testing::detail;
using testing::Tokens;

TEST(Tokenize, SplitsOnNonWordRunsAndLowerCases) {
  // Underscores and digits belong to a word, so IMG_1234 stays whole, while the hyphen and the
  // apostrophe split.
  EXPECT_EQ(tokenize("T-Shirt O'Brien IMG_1234"), (Tokens{"t", "shirt", "o", "brien", "img_1234"}));
  EXPECT_EQ(tokenize("  the THE  "), (Tokens{"the", "the"}));
  // The escapes are the UTF-8 bytes of a capital and a small a with tilde: lower-casing has to
  // reach beyond ASCII.
  EXPECT_EQ(tokenize("S\xc3\x83O Paulo"), (Tokens{"s\xc3\xa3o", "paulo"}));
  EXPECT_EQ(tokenize("---"), Tokens{});
}

TEST(Tokenize, PhrasesSkipStopWords) {
  // Stop words go before neighbours are paired, so dropping "in" makes "man" and "orange"
  // adjacent. "the beach" leaves one word, hence no pair.
  EXPECT_EQ(extract_phrases("man in orange shirt"), (Tokens{"man orange", "orange shirt"}));
  EXPECT_EQ(extract_phrases("the beach"), Tokens{});
  EXPECT_EQ(meaningful_tokens({"the", "cat", "of", "cat"}), (Tokens{"cat", "cat"}));
  EXPECT_EQ(kStopwords.size(), 17u);
}

TEST(TermCoverage, SubstringMatchWithoutWordBoundaries) {
  auto [matched, missing] = term_coverage({"par", "xyz", "is"}, "PARIS");
  EXPECT_EQ(matched, (Tokens{"par", "is"}));
  EXPECT_EQ(missing, (Tokens{"xyz"}));
  EXPECT_EQ(phrases_present({"eiffel tower", "louvre museum"}, "The Eiffel Tower at night"),
            (Tokens{"eiffel tower"}));
}

TEST(CoverageBoost, Table) {
  struct Case {
    const char* name;
    Tokens query;
    std::vector<TermMatchDetail> details;
    // The values follow the matched share to the power 1.5: 1 of 2 gives 0.3536, 2 of 3 gives
    // 0.5443. A partial match on generic words alone has its share halved first: 0.25 to the power
    // 1.5 is 0.125.
    double expected;
  } cases[] = {
      {"one word always 1.0", {"xylophone"}, {}, 1.0},
      {"generic-only match is halved",
       {"man", "coffee"},
       {detail("filename", {"man"}, {"coffee"})},
       0.125},
      {"specific match",
       {"orange", "coffee"},
       {detail("filename", {"orange"}, {"coffee"})},
       0.35355339059327373},
      {"generic words all matched", {"man", "woman"}, {detail("ocr", {"man", "woman"})}, 1.0},
      {"all stop-words score",
       {"the", "of"},
       {detail("ocr", {"the"}, {"of"})},
       0.35355339059327373},
      {"phrases clamp to 1.0",
       {"red", "car", "park"},
       {detail("ocr", {"red", "car"}, {}, {"red car"}), detail("gps", {"park"}, {}, {"car park"})},
       1.0},
      {"union over providers",
       {"red", "car"},
       {detail("ocr", {"red"}), detail("filename", {"car"})},
       1.0},
      {"repeated token counts per occurrence",
       {"cat", "cat", "dog"},
       {detail("ocr", {"cat"}, {"dog"})},
       0.5443310539518174},
      {"nothing matched", {"red", "car"}, {detail("ocr", {}, {"red", "car"})}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(compute_coverage_boost(c.query, {}, c.details), c.expected, 1e-9);
  }
  EXPECT_TRUE(generic_tokens().count("man"));
  // Comparing addresses proves that both names refer to one set, not to equal copies.
  EXPECT_EQ(&generic_tokens(), &kPersonWords);
}

TEST(BoundQuery, CutsToTheTermAndCharacterBoundsAndCountsWhatItDropped) {
  std::string many;
  // Yields 100 distinct terms, t0 to t99, with T0 repeated after each; the repeats must not add to
  // the dropped count.
  for (int i = 0; i < 100; ++i) many += "t" + std::to_string(i) + " T0 ";
  const BoundedQuery terms = bound_query(many);
  EXPECT_TRUE(terms.cut);
  EXPECT_EQ(terms.dropped_terms, 100u - kMaxQueryTerms);
  // Each kept term once, as first written; repeats in another case count as the same term.
  std::string expected = "t0";
  for (std::size_t i = 1; i < kMaxQueryTerms; ++i) expected += " t" + std::to_string(i);
  EXPECT_EQ(terms.query, expected);

  // With "ab " in front, the x run ends exactly at the character bound, so the cut lands before
  // the first y.
  std::string word(kMaxQueryChars - 3, 'x');
  const BoundedQuery split = bound_query("ab " + word + "yyyy");
  EXPECT_TRUE(split.cut);
  EXPECT_EQ(split.query, "ab");  // the word the cut fell inside goes whole
  EXPECT_EQ(split.dropped_terms, 1u);

  // The spaces leave room for one more character, so the bound falls within the accented word and
  // nothing is left.
  const std::string accented = std::string(kMaxQueryChars - 1, ' ') + "\xc3\xa9t\xc3\xa9";
  EXPECT_EQ(bound_query(accented).query, "");

  const BoundedQuery small = bound_query("Saint-Malo \"old town\" st*");
  EXPECT_FALSE(small.cut);
  EXPECT_EQ(small.query, "Saint-Malo \"old town\" st*");
  EXPECT_EQ(small.dropped_terms, 0u);
}

}  // namespace
}  // namespace lumatrove::search
