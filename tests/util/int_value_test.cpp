// Tests of whole numbers read from loosely typed values.
#include "lumatrove/util/int_value.h"
#include "lumatrove/util/json.h"

#include <gtest/gtest.h>

namespace lumatrove::util {
namespace {

TEST(IntegerValue, ReadsNumbersAndDigitTextsOnly) {
  struct Case {
    Json value;
    std::optional<std::int64_t> want;
  };
  // Fractions are cut toward zero (3.9 gives 3, -3.9 gives -3), yet the text "3.0" is refused. One
  // underscore between digits is allowed, a leading or doubled one is not. 18446744073709551615 is
  // 2^64 - 1, above the signed 64-bit maximum, so it gives no value instead of wrapping to -1.
  const Case cases[] = {
      {Json(42), 42},
      {Json(-3), -3},
      {Json(3.9), 3},
      {Json(-3.9), -3},
      {Json(true), 1},
      {Json(" 17\n"), 17},
      {Json("+5"), 5},
      {Json("-0"), 0},
      {Json("1_000"), 1000},
      {Json("1__0"), std::nullopt},
      {Json("_1"), std::nullopt},
      {Json("3.0"), std::nullopt},
      {Json("12a"), std::nullopt},
      {Json(""), std::nullopt},
      {Json("-"), std::nullopt},
      {Json("99999999999999999999"), std::nullopt},
      {Json(18446744073709551615ULL), std::nullopt},
      {Json(1e300), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(integer_value(c.value), c.want);
  }
}

}  // namespace
}  // namespace lumatrove::util
