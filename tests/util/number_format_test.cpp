// Tests of half-to-even rounding and number text.
#include "lumatrove/util/number_format.h"

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace lumatrove::util {
namespace {

TEST(NumberFormatTest, RoundHalfEvenOnTheBinaryValue) {
  // Ties go to the even neighbour: 0.5 gives 0, 1.5 and 2.5 both give 2. 0.125 and 0.375 are exact
  // in binary and so are true ties, giving 0.12 and 0.38. Negative digits round left of the point:
  // 1234.5 to -1 gives 1230.
  const std::vector<std::tuple<double, int, double>> cases = {
      {0.5, 0, 0.0},    {1.5, 0, 2.0},    {2.5, 0, 2.0},        {-2.5, 0, -2.0},
      {2.675, 2, 2.67},  // 2.675 is stored just below the tie
      {0.125, 2, 0.12}, {0.375, 2, 0.38}, {1234.5, -1, 1230.0}, {1.0049, 3, 1.005},
  };
  for (const auto& [value, digits, expected] : cases) {
    SCOPED_TRACE(std::to_string(value) + " to " + std::to_string(digits));
    EXPECT_DOUBLE_EQ(round_half_even(value, digits), expected);
  }
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");
  // A negative value that rounds to zero loses its sign.
  EXPECT_EQ(format_fixed(-0.001, 2), "0.00");
  EXPECT_EQ(format_fixed(1.5, 0), "2");
}

TEST(NumberFormatTest, ThousandsGroupsDigits) {
  // The sign is not counted as a digit, so -999 gets no comma. The minimum has no positive
  // counterpart in 64 bits, so simply negating it would overflow.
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

TEST(NumberFormatTest, ShortestRoundTripWithAPoint) {
  // The text is the shortest that reads back as the same double, so 0.1 + 0.2 needs 17 digits.
  // 1e16 and 1.5e-5 switch to an exponent, while 100000.0 and 0.0001 stay plain.
  const struct {
    double value;
    const char* text;
  } cases[] = {{1.0, "1.0"},           {0.9, "0.9"},    {0.1 + 0.2, "0.30000000000000004"},
               {100000.0, "100000.0"}, {1e16, "1e+16"}, {1.5e-5, "1.5e-05"},
               {0.0001, "0.0001"},     {-2.5, "-2.5"},  {123.456, "123.456"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(py_float_repr(c.value), c.text);
  }
}

}  // namespace
}  // namespace lumatrove::util
