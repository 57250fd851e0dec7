// Tests of the JSON writer's separators, indentation, key order and escaping, and of the reader.
#include "lumatrove/util/json.h"

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json_depth.h"

namespace lumatrove::util {
namespace {

Json sample() {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array({true, nullptr, 2.0});
  j["c"] = Json::object();
  j["d"] = Json::array();
  return j;
}

TEST(JsonDumpsTest, FormsOfTheSameValue) {
  struct Case {
    const char* name;
    DumpOptions options;
    const char* expected;
  };
  // Indent 0 still breaks lines, only without leading spaces, whereas an unset indent keeps
  // everything on one line. In the indented forms a line ends in a bare comma, without the space
  // of the default item separator.
  const std::vector<Case> cases = {
      {"compact default", {}, R"({"b": 1, "a": [true, null, 2.0], "c": {}, "d": []})"},
      {"tight separators",
       {.item_separator = ",", .key_separator = ":"},
       R"({"b":1,"a":[true,null,2.0],"c":{},"d":[]})"},
      {"sorted", {.sort_keys = true}, R"({"a": [true, null, 2.0], "b": 1, "c": {}, "d": []})"},
      {"indented",
       {.indent = 2},
       "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    2.0\n  ],\n  \"c\": {},\n  \"d\": "
       "[]\n}"},
      {"indent zero",
       {.indent = 0},
       "{\n\"b\": 1,\n\"a\": [\ntrue,\nnull,\n2.0\n],\n\"c\": {},\n\"d\": []\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dumps(sample(), c.options), c.expected);
  }
}

TEST(JsonDumpsTest, SortsNestedKeysAndKeepsInsertionOrderOtherwise) {
  Json j = Json::object();
  j["z"] = Json::object({{"y", 1}, {"x", 2}});
  j["m"] = 0;
  EXPECT_EQ(dumps(j), R"({"z": {"y": 1, "x": 2}, "m": 0})");
  EXPECT_EQ(dumps(j, {.sort_keys = true}), R"({"m": 0, "z": {"x": 2, "y": 1}})");
  EXPECT_EQ(dumps(parse_json(R"({"q": 1, "b": 2, "k": 3})")), R"({"q": 1, "b": 2, "k": 3})");
}

TEST(JsonDumpsTest, EnsureAsciiEscapesEveryNonAsciiCharacter) {
  // e-acute, a CJK character, and U+1F600 which needs a surrogate pair.
  const Json j = Json::object({{"caf\xc3\xa9", "\xe6\x97\xa5 \xf0\x9f\x98\x80"}});
  // The pair for U+1F600 comes from 0x1F600 - 0x10000 = 0xF600: the upper ten bits, 0x3D, give
  // d83d and the lower ten, 0x200, give de00.
  EXPECT_EQ(dumps(j), R"({"caf\u00e9": "\u65e5 \ud83d\ude00"})");
  EXPECT_EQ(dumps(j, {.ensure_ascii = false}),
            "{\"caf\xc3\xa9\": \"\xe6\x97\xa5 \xf0\x9f\x98\x80\"}");
  // Newline and tab have short escapes; 0x01 has none and is written as four hex digits, and so is
  // 0x7f although it is ASCII.
  EXPECT_EQ(dumps(Json("q\"b\\n\n\t\x01\x7f")), R"("q\"b\\n\n\t\u0001\u007f")");
}

TEST(JsonDumpsTest, NumbersKeepTheirKind) {
  // 2147483648 is one more than a signed 32-bit integer holds, so it shows that integers are not
  // narrowed. Negative zero keeps its sign.
  EXPECT_EQ(dumps(Json::array({2.0, 0.1, -0.0, 1e100, 2147483648LL, -5})),
            "[2.0, 0.1, -0.0, 1e+100, 2147483648, -5]");
}

TEST(JsonParseTest, MalformedTextIsAValueError) {
  for (const char* text : {"", "{", "{\"a\": }", "[1,]", "nul"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_json(text), ValueError);
  }
  EXPECT_EQ(parse_json(" [1, \"x\"] "), Json::array({1, "x"}));
}

// The object counts as one level, so only levels - 1 arrays go inside: nested(4) is {"a": [[[]]]}.
// The argument must be at least 1, since 0 would turn into a huge size in the cast.
std::string nested(int levels) {
  return "{\"a\": " + std::string(static_cast<std::size_t>(levels - 1), '[') +
         std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
}

TEST(JsonParseTest, DepthLimitCountsArraysAndObjectsAndStopsAtTheFirstLevelTooMany) {
  // The outermost object is level 1; scalars add no level.
  EXPECT_EQ(parse_json(nested(4), 4)["a"], Json::parse("[[[]]]"));
  // Two objects and one array make exactly three levels, so a limit of 3 accepts the text and the
  // limit of 2 below refuses it at the array.
  EXPECT_EQ(parse_json(R"({"a": {"b": [1, "x"]}})", 3)["a"]["b"], Json::array({1, "x"}));
  EXPECT_THROW(parse_json(R"({"a": {"b": [1, "x"]}})", 2), JsonTooDeepError);
  EXPECT_THROW(parse_json(nested(5), 4), JsonTooDeepError);
  // One open bracket is well within the limit, so this failure comes from the missing end and not
  // from the depth.
  EXPECT_THROW(parse_json("[", 4), ValueError);
  // Far deeper than any stack allows once copied or written: refused at the parse, unbuilt.
  const std::string deep = "{\"path\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  try {
    // The object and 100,000 arrays make 100,001 levels. Any other exception type would escape the
    // handler below and fail the test.
    parse_json(deep, 64);
    ADD_FAILURE() << "a body nested 100,001 levels was accepted";
  } catch (const JsonTooDeepError& e) {
    EXPECT_STREQ(e.what(), "invalid JSON: nested deeper than 64 levels");
  }
  // Malformed text deeper than the limit is refused for its depth first.
  EXPECT_THROW(parse_json(std::string(100, '[') + "x", 64), JsonTooDeepError);
}

}  // namespace
}  // namespace lumatrove::util
