// Tests of the code-point text helpers, value quoting and number formatting.
#include "lumatrove/util/text.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace lumatrove::util {
namespace {

// "a", e-acute (2 bytes), a CJK character (3 bytes), U+1F600 (4 bytes), "z".
const std::string kMixed = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z";

TEST(TextTest, CountAndCutByCodePoint) {
  EXPECT_EQ(cp_count(kMixed), 5u);
  const std::vector<std::pair<std::size_t, std::string>> cuts = {
      {0, ""},
      {1, "a"},
      {2, "a\xc3\xa9"},
      {3, "a\xc3\xa9\xe6\x97\xa5"},
      {4, "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {5, kMixed},
      {99, kMixed},
  };
  for (const auto& [n, expected] : cuts) {
    SCOPED_TRACE(n);
    const std::string cut = cp_cut(kMixed, n);
    EXPECT_EQ(cut, expected);
    EXPECT_TRUE(is_valid_utf8(cut));
  }
}

TEST(TextTest, StrayBytesCountAsOneAndAreNeverJoinedToNeighbours) {
  const std::string broken = "x\xe6\x97y";  // truncated three-byte sequence
  EXPECT_EQ(cp_count(broken), 4u);
  EXPECT_EQ(cp_cut(broken, 2), "x\xe6");
  EXPECT_FALSE(is_valid_utf8(broken));
  EXPECT_EQ(sanitize_utf8(broken), "x\xef\xbf\xbd\xef\xbf\xbdy");
}

TEST(TextTest, PaddingCountsCodePoints) {
  EXPECT_EQ(cp_pad_right("\xc3\xa9t\xc3\xa9", 5), "\xc3\xa9t\xc3\xa9  ");
  EXPECT_EQ(cp_pad_left("\xf0\x9f\x98\x80", 3), "  \xf0\x9f\x98\x80");
  EXPECT_EQ(cp_pad_right("longer", 3), "longer");
  EXPECT_EQ(cp_pad_left("longer", 3), "longer");
}

TEST(TextTest, PyReprQuotesAndEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"line\nbreak\ttab\r", "'line\\nbreak\\ttab\\r'"},
      {"bell\x07", "'bell\\x07'"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xf0\x9f\x98\x80'"},
      {"bad\xff", "'bad\\xff'"},
      {"", "''"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(py_repr(in), out);
  }
}

TEST(TextTest, RoundHalfEvenOnTheBinaryValue) {
  const std::vector<std::tuple<double, int, double>> cases = {
      {0.5, 0, 0.0},    {1.5, 0, 2.0},   {2.5, 0, 2.0},  {-2.5, 0, -2.0},
      {2.675, 2, 2.67},  // 2.675 is stored just below the tie
      {0.125, 2, 0.12}, {0.375, 2, 0.38}, {1234.5, -1, 1230.0}, {1.0049, 3, 1.005},
  };
  for (const auto& [value, digits, expected] : cases) {
    SCOPED_TRACE(std::to_string(value) + " to " + std::to_string(digits));
    EXPECT_DOUBLE_EQ(round_half_even(value, digits), expected);
  }
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(format_fixed(-0.001, 2), "0.00");
  EXPECT_EQ(format_fixed(1.5, 0), "2");
}

TEST(TextTest, ThousandsGroupsDigits) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {-1000, "-1,000"},
      {-999, "-999"},
      {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(thousands(value), expected);
  }
}

TEST(TextTest, SplitJoinTrimLower) {
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(trim(" \t x y \n"), "x y");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(to_lower_ascii("AbC\xc3\x89"), "abc\xc3\x89");
}

}  // namespace
}  // namespace lumatrove::util

namespace lumatrove::util {
namespace {

TEST(PyFloatRepr, ShortestRoundTripWithAPoint) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{1.0, "1.0"},        {0.9, "0.9"},          {0.1 + 0.2, "0.30000000000000004"},
               {100000.0, "100000.0"}, {1e16, "1e+16"},    {1.5e-5, "1.5e-05"},
               {0.0001, "0.0001"},   {-2.5, "-2.5"},       {123.456, "123.456"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(py_float_repr(c.value), c.text);
  }
}

}  // namespace
}  // namespace lumatrove::util
