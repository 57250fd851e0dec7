// Tests of the shared extractor text helpers and the replacing UTF-8 decoder.
#include "lumatrove/extractors/text_utils.h"

#include <gtest/gtest.h>

#include "lumatrove/util/text.h"

namespace lumatrove::extractors {
namespace {

// A sequence counts as one error for as long as it could still begin a valid character. E2 82 is
// such a beginning and gives one U+FFFD. A0 can never follow ED, and C0 can never start a
// character, so in those rows each byte is replaced by itself.
TEST(DecodeUtf8Replacing, ReplacesEachMaximalIllFormedSequenceOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"valid text unchanged", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"latin-1 byte", "caf\xE9 ok", "caf\xEF\xBF\xBD ok"},
      {"three-byte character cut at the end", "ab\xE2\x82", "ab\xEF\xBF\xBD"},
      {"surrogate bytes are three errors", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong lead byte", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::decode_utf8_replacing(c.bytes), c.expected);
  }
}

// The no-break space, the ideographic space and the line separator count as white space like the
// ASCII blanks. A mixed run between words becomes one plain space, and runs at the ends vanish.
TEST(TextUtils, WordsAndTrimmingUseUnicodeWhiteSpace) {
  EXPECT_EQ(word_count("one\xC2\xA0two\u3000three\n\tfour"), 4);
  EXPECT_EQ(word_count("   "), 0);
  EXPECT_EQ(util::trim("\xC2\xA0 text \u2028"), "text");
  EXPECT_TRUE(is_blank(" \t\u3000\n"));
  EXPECT_EQ(collapse_space("  a \n\n b\xC2\xA0 c "), "a b c");
}

// The optional second argument limits the result in code points, 120 by default.
TEST(TextUtils, FirstSentenceInsight) {
  EXPECT_EQ(first_sentence_insight("  Hello world. More text."), "Hello world.");
  EXPECT_EQ(first_sentence_insight("no mark at all  "), "no mark at all");
  EXPECT_EQ(first_sentence_insight("Line one\nline two! rest"), "Line one\nline two!");
  EXPECT_EQ(first_sentence_insight("   "), std::nullopt);
  // The cut falls after trimming: blanks inside the cut stay, blanks only at the end go.
  EXPECT_EQ(first_sentence_insight(" ab cd ef", 3), "ab ");
  EXPECT_EQ(first_sentence_insight(" ab   ", 3), "ab");
  EXPECT_EQ(first_sentence_insight("ab \u00a0\u3000", 4), "ab");
  // Five code points cut to four: the x is lost, but the blanks before it were not at the end when
  // trimming took place, so they stay.
  EXPECT_EQ(first_sentence_insight("ab \u00a0x", 4), "ab \u00a0");
  EXPECT_EQ(first_sentence_insight("\u2003abc", 2), "ab");
  // A cut that leaves nothing gives no insight at all, not an empty string.
  EXPECT_EQ(first_sentence_insight("abc", 0), std::nullopt);
  EXPECT_EQ(first_sentence_insight(std::string(300, 'x')), std::string(120, 'x'));
  // Cut by code points, never inside a character.
  std::string accented;
  // Each letter takes two bytes, so a cut at 120 bytes would leave only 60 characters.
  for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(util::cp_count(*first_sentence_insight(accented)), 120u);
}

TEST(TextUtils, TextCapDefaultsAndNeverGoesNegative) {
  EXPECT_EQ(text_cap(nullptr), 100000);
  models::ScanConfig config{.max_extracted_text_chars = -5};
  // A negative setting is raised to zero, and a cut to zero characters gives an empty string.
  EXPECT_EQ(text_cap(&config), 0);
  EXPECT_EQ(cut_chars("abc", 0), "");
}

}  // namespace
}  // namespace lumatrove::extractors
