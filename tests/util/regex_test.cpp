/*
 * Pins down how the regex wrapper behaves at its edges: where each kind of match anchors, how
 * Unicode text and invalid bytes are treated, what empty matches yield and how bad patterns are
 * refused. Regex objects are mostly built and queried on the spot. The cache is tested through
 * cached_regex, whose returned references are compared by address and then used from eight threads
 * at once.
 */
#include "lumatrove/util/regex.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"

namespace lumatrove::util {
namespace {

TEST(Regex, MatchSearchAndFullMatchAnchorDifferently) {
  const Regex re(R"(\d+)");
  EXPECT_FALSE(re.match("ab12").has_value());
  ASSERT_TRUE(re.search("ab12cd").has_value());
  EXPECT_EQ(re.search("ab12cd")->str(), "12");
  EXPECT_EQ(re.search("ab12cd")->start, 2u);
  EXPECT_TRUE(re.match("12cd").has_value());
  EXPECT_FALSE(re.full_match("12cd"));
  EXPECT_TRUE(re.full_match("12"));
}

TEST(Regex, UnicodeClassesAndCaselessMatching) {
  // \w covers accented letters; \b sees them as word characters.
  EXPECT_EQ(Regex(R"(\w+)").search("  S\xc3\xa3o ")->str(), "S\xc3\xa3o");
  EXPECT_FALSE(Regex(R"(\b2023\b)")
                   .contains("\xc3\xa9"
                             "2023"));
  // U+1E9E, the capital sharp s, is the caseless partner of U+00DF, so one code point matches one.
  EXPECT_TRUE(Regex("stra\xc3\x9f"
                    "e",
                    kRegexCaseless)
                  .full_match("STRA\xe1\xba\x9e"
                              "E"));
  EXPECT_TRUE(Regex("person:", kRegexCaseless).contains("PeRsOn:x"));
  EXPECT_TRUE(Regex(R"((?<!\w)year:)").contains("x year:"));
  EXPECT_FALSE(Regex(R"((?<!\w)year:)").contains("xyear:"));
}

TEST(Regex, GroupsReportWhetherTheyTookPart) {
  // The quoted alternative matches with nothing between the quotes, so group 1 took part but is
  // empty. Group 7 does not exist in the pattern and simply reports false.
  auto m = Regex(R"re(a(?:"([^"]*)"|(\S+)))re").search(R"(a"" b)");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->has_group(1));
  EXPECT_EQ(m->group(1), "");
  EXPECT_FALSE(m->has_group(2));
  EXPECT_FALSE(m->has_group(7));
}

TEST(Regex, FindAllReplaceAndSplitHandleEmptyMatches) {
  const Regex comma(",");
  EXPECT_EQ(comma.split("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(comma.split(""), (std::vector<std::string>{""}));
  // An empty match advances by a whole code point, never inside a UTF-8 sequence.
  EXPECT_EQ(Regex("x*").replace_all("a\xc3\xa9", "-"), "-a-\xc3\xa9-");
  // Matches are empty at 0, "x" at 1, empty at 2 and empty at the end, so an empty match may
  // directly follow a non-empty one.
  EXPECT_EQ(Regex("x*").replace_all("axb", "-"), "-a--b-");
  EXPECT_EQ(
      Regex(R"(\d)").replace_all("a1b22", [](const RegexMatch& m) { return "<" + m.str() + ">"; }),
      "a<1>b<2><2>");
  EXPECT_EQ(Regex(R"(\d)").replace_all("1", "$0"), "$0");  // replacement is literal
  EXPECT_EQ(Regex(R"(\w+)").find_all("one, two").size(), 2u);
}

TEST(Regex, InvalidSubjectBytesNeverMatchButDoNotFail) {
  const Regex re(R"(\w+)");
  const auto all = re.find_all(
      "ab\xff"
      "cd");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].str(), "cd");
}

TEST(Regex, InvalidPatternThrowsValueError) {
  EXPECT_THROW(Regex("("), ValueError);
  EXPECT_THROW(cached_regex("[unclosed"), ValueError);
}

TEST(Regex, CachedRegexIsSharedAndThreadSafe) {
  const Regex* first = &cached_regex("ab+c", kRegexCaseless);
  EXPECT_EQ(first, &cached_regex("ab+c", kRegexCaseless));
  // Flags are part of the cache key.
  EXPECT_NE(first, &cached_regex("ab+c"));
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The modulo gives 50 patterns, which each thread passes four times from its own offset,
        // so lookups of one entry overlap with others being added.
        const Regex& re = cached_regex("k" + std::to_string((t * 7 + i) % 50) + "\\d");
        if (re.contains("xk" + std::to_string((t * 7 + i) % 50) + "5")) ++hits;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(hits.load(), 8 * 200);
}

}  // namespace
}  // namespace lumatrove::util
