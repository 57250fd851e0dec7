/*
 * Pins down how YAML text becomes typed values: first single plain scalars through
 * resolve_plain_scalar, then whole documents through parse_yaml, where quotes and tags override
 * what the plain form would give. The kind of a YamlValue tells which of its value fields is
 * meaningful, so the tests check the kind before the value. The last test covers the wording used
 * for values and kinds in messages, which follows Python's spelling.
 */
#include "lumatrove/benchmark/yaml_data.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumatrove::benchmark {
namespace {

// One row of the table below. Only the field that belongs to the kind is compared, so the others
// can keep their defaults; a text row is compared with the written form itself.
struct ScalarCase {
  const char* written;
  YamlKind kind;
  std::int64_t integer = 0;
  double floating = 0.0;
  bool boolean = false;
};

TEST(YamlScalarResolution, PlainScalarsFollowYaml11) {
  // The less obvious rows: 012 is octal, 8 + 2 = 10, while 08 has no octal reading and stays text.
  // 1:30 counts in base 60, 1 * 60 + 30 = 90. 1e3 stays text, whereas 1.5e+3, with a point and a
  // signed exponent, is a float.
  const ScalarCase cases[] = {
      {"~", YamlKind::null},
      {"null", YamlKind::null},
      {"Null", YamlKind::null},
      {"NULL", YamlKind::null},
      {"", YamlKind::null},
      {"nULL", YamlKind::text},
      {"yes", YamlKind::boolean, 0, 0, true},
      {"Yes", YamlKind::boolean, 0, 0, true},
      {"YES", YamlKind::boolean, 0, 0, true},
      {"no", YamlKind::boolean, 0, 0, false},
      {"on", YamlKind::boolean, 0, 0, true},
      {"ON", YamlKind::boolean, 0, 0, true},
      {"off", YamlKind::boolean, 0, 0, false},
      {"Off", YamlKind::boolean, 0, 0, false},
      {"true", YamlKind::boolean, 0, 0, true},
      {"False", YamlKind::boolean, 0, 0, false},
      {"y", YamlKind::text},
      {"yEs", YamlKind::text},
      {"7", YamlKind::integer, 7},
      {"-3", YamlKind::integer, -3},
      {"+12", YamlKind::integer, 12},
      {"0", YamlKind::integer, 0},
      {"2019", YamlKind::integer, 2019},
      {"1_000", YamlKind::integer, 1000},
      {"012", YamlKind::integer, 10},
      {"08", YamlKind::text},
      {"0x1F", YamlKind::integer, 31},
      {"0b101", YamlKind::integer, 5},
      {"1:30", YamlKind::integer, 90},
      {"5.0", YamlKind::floating, 0, 5.0},
      {"1.5e+3", YamlKind::floating, 0, 1500.0},
      {".5", YamlKind::floating, 0, 0.5},
      {"-.inf", YamlKind::floating, 0, -INFINITY},
      {"1e3", YamlKind::text},
      {"2024-01-05", YamlKind::timestamp},
      {"2024-1-5 10:20:30", YamlKind::timestamp},
      {"2001-12-14t21:59:43.10-05:00", YamlKind::timestamp},
      {"2024-01", YamlKind::text},
      {"IMG_0120.JPG", YamlKind::text},
      {"a b", YamlKind::text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const YamlValue v = resolve_plain_scalar(c.written);
    // A wrong kind ends the whole test at this row, since the value checks after it rely on the
    // kind.
    ASSERT_EQ(v.kind, c.kind);
    if (c.kind == YamlKind::integer) EXPECT_EQ(v.integer, c.integer);
    if (c.kind == YamlKind::floating) EXPECT_EQ(v.floating, c.floating);
    if (c.kind == YamlKind::boolean) EXPECT_EQ(v.boolean, c.boolean);
    if (c.kind == YamlKind::text) EXPECT_EQ(v.text, c.written);
  }
  // NaN is unequal to itself, so it can't be a row of the table, which compares with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NaN").floating));
}

TEST(YamlScalarResolution, NumbersPastTheDoubleRangeReadAsFloatsNotThrow) {
  // The string has 400 digits, and a double ends near 1.8e308, so the value becomes infinity with
  // the sign kept.
  const std::string twenty_nines(400, '9');
  // Seventy binary ones are 2^70 - 1, too large for 64 bits; the nearest double is 2^70. In the
  // same way, thirty octal sevens are 2^90 - 1 and round to 2^90.
  const std::string seventy_ones = "0b" + std::string(70, '1');
  const std::string octal = "0" + std::string(30, '7');
  const struct {
    std::string written;
    double floating;
  } cases[] = {
      {"1.0e+999", INFINITY},
      {"-1.0e+999", -INFINITY},
      {"1.0e-999", 0.0},
      {twenty_nines, INFINITY},
      {"-" + twenty_nines, -INFINITY},
      {seventy_ones, std::ldexp(1.0, 70)},
      {octal, std::ldexp(1.0, 90)},
      {"0x1" + std::string(20, '0'), std::ldexp(1.0, 80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const YamlValue v = resolve_plain_scalar(c.written);
    ASSERT_EQ(v.kind, YamlKind::floating);
    EXPECT_DOUBLE_EQ(v.floating, c.floating);
  }
}

TEST(YamlScalarResolution, QuotedScalarsStayTexts) {
  // The same spellings appear quoted and plain, so a difference in kind can come only from the
  // quotes, or from the !!str tag in the case of h.
  const YamlValue doc = parse_yaml(
      "a: \"7\"\nb: 'yes'\nc: \"~\"\nd: 7\ne: yes\nf: ~\ng:\nh: !!str 12\ni: \"2024-01-05\"\n");
  ASSERT_TRUE(doc.is_map());
  EXPECT_EQ(doc.find("a")->kind, YamlKind::text);
  EXPECT_EQ(doc.find("b")->text, "yes");
  EXPECT_EQ(doc.find("c")->kind, YamlKind::text);
  EXPECT_EQ(doc.find("d")->kind, YamlKind::integer);
  EXPECT_EQ(doc.find("e")->kind, YamlKind::boolean);
  EXPECT_TRUE(doc.find("f")->is_null());
  // A key with nothing after it is still found; its value is null, which differs from a missing
  // key.
  EXPECT_TRUE(doc.find("g")->is_null());
  EXPECT_EQ(doc.find("h")->kind, YamlKind::text);
  EXPECT_EQ(doc.find("i")->kind, YamlKind::text);
}

TEST(YamlData, EmptyDocumentIsNullAndSyntaxErrorsAreTyped) {
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n").is_null());
  // The flow sequence is never closed, so the input ends inside it.
  EXPECT_THROW(parse_yaml("a: [1, 2\n"), YamlSyntaxError);
}

TEST(YamlData, DescribesValuesTheWayMessagesShowThem) {
  EXPECT_EQ(describe_value(resolve_plain_scalar("hybrid")), "'hybrid'");
  EXPECT_EQ(describe_value(resolve_plain_scalar("true")), "True");
  // The fraction is kept although the number is whole, so a message can tell a float from an
  // integer.
  EXPECT_EQ(describe_value(resolve_plain_scalar("5.0")), "5.0");
  EXPECT_EQ(describe_value(resolve_plain_scalar("-3")), "-3");
  EXPECT_EQ(describe_value(resolve_plain_scalar("~")), "None");
  EXPECT_EQ(kind_name(parse_yaml("- a\n")), "list");
  EXPECT_EQ(kind_name(parse_yaml("")), "NoneType");
}

}  // namespace
}  // namespace lumatrove::benchmark
