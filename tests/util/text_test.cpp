// Tests of splitting, joining and trimming.
#include "lumatrove/util/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumatrove::util {
namespace {

TEST(TextTest, SplitJoinTrim) {
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(trim(" \t x y \n"), "x y");
  EXPECT_EQ(trim(" \t "), "");
}

TEST(TextTest, TrimUsesTheUnicodeSpaceDefinition) {
  // No-break space, ideographic space and the record separator go; a bad byte and a zero-width
  // space stay.
  EXPECT_EQ(trim("\xc2\xa0 Paris\xe3\x80\x80\x1e"), "Paris");
  EXPECT_EQ(trim(" \xff x \xe2\x80\x8b "), "\xff x \xe2\x80\x8b");
  EXPECT_EQ(trim("\xc2\xa0"), "");
}

TEST(TextTest, SplitWhitespaceSplitsOnUnicodeSpaceAndSeparators) {
  // No-break space, ideographic space, a line separator and the unit separator U+001F.
  EXPECT_EQ(split_whitespace(" Saint\xc2\xa0\xc3\x89tienne\xe3\x80\x80Loire\xe2\x80\xa8"
                             "a\x1f"
                             "b "),
            (std::vector<std::string>{"Saint", "\xc3\x89tienne", "Loire", "a", "b"}));
  EXPECT_EQ(split_whitespace(" \t\n"), std::vector<std::string>{});
  // Zero-width space is not white space.
  EXPECT_EQ(split_whitespace("a\xe2\x80\x8b"
                             "b"),
            std::vector<std::string>{"a\xe2\x80\x8b"
                                     "b"});
}

}  // namespace
}  // namespace lumatrove::util
