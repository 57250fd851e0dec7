// Tests of Unicode normalisation, case mapping and digit parsing.
#include "lumatrove/util/unicode.h"

#include <gtest/gtest.h>

namespace lumatrove::util {
namespace {

TEST(Unicode, FoldingTable) {
  struct Case {
    const char* in;
    std::string (*fn)(std::string_view);
    const char* out;
  } cases[] = {
      {"\xef\xac\x81", nfkd, "fi"},         // ligature fi
      {"S\xc3\xa3o", nfkd, "Sa\xcc\x83o"},  // São decomposes
      {"Stra\xc3\x9f"
       "e",
       case_fold, "strasse"},                              // ß folds to ss
      {"\xce\xa3\xce\xa3", to_lower, "\xcf\x83\xcf\x82"},  // final sigma
      {"\xc4\xb0", to_lower, "i\xcc\x87"},                 // dotted capital I
      {"stra\xc3\x9f"
       "e",
       to_upper, "STRASSE"},
      {"", case_fold, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.fn(c.in), c.out);
  }
}

TEST(Unicode, RemoveCombiningMarksStripsAccentsOnlyAfterDecomposition) {
  EXPECT_EQ(remove_combining_marks(nfkd("\xc3\x8e"
                                        "le S\xc3\xa3o")),
            "Ile Sao");
  // A precomposed letter carries no mark of its own.
  EXPECT_EQ(remove_combining_marks("\xc3\xa9"), "\xc3\xa9");
  EXPECT_TRUE(is_combining_mark(0x0301));
  EXPECT_FALSE(is_combining_mark(U'a'));
}

TEST(Unicode, InvalidBytesBecomeReplacementCharacter) {
  EXPECT_EQ(case_fold("A\xff"), "a\xef\xbf\xbd");
  // Place words are deduplicated by their lower-case form, bad bytes included.
  EXPECT_EQ(to_lower("\xc3\x89TAT\xff"), "\xc3\xa9tat\xef\xbf\xbd");
}

TEST(Unicode, AsciiCaseLeavesEveryOtherByteAlone) {
  EXPECT_EQ(to_lower_ascii("AbC\xc3\x89\xff"), "abc\xc3\x89\xff");
  EXPECT_EQ(to_upper_ascii("aBc\xc3\xa9"), "ABC\xc3\xa9");
}

TEST(Unicode, ParseDecimalDigits) {
  EXPECT_EQ(parse_decimal_digits("2026"), 2026);
  EXPECT_EQ(parse_decimal_digits("\xd9\xa2\xd9\xa0"), 20);  // Arabic-Indic 2 0
  EXPECT_EQ(parse_decimal_digits(""), std::nullopt);
  EXPECT_EQ(parse_decimal_digits("12a"), std::nullopt);
  EXPECT_EQ(parse_decimal_digits("99999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace lumatrove::util
