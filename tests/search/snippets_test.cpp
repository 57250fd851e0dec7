// Tests of query terms, context snippets, highlighting and the terminal rendering.
#include "lumatrove/search/snippets.h"

#include <gtest/gtest.h>

#include "lumatrove/search/why.h"

namespace lumatrove::search {
namespace {

struct HighlightCase {
  std::string text;
  std::vector<std::string> terms;
  std::string expected;
};

// A term inside another, a phrase and its own words, or touching matches must give one
// highlight, never nested or split markers.
TEST(HighlightTermsTest, MarksEachMatchOnceMergingOverlapsAndNeighbours) {
  const std::vector<HighlightCase> cases = {
      {"New York", {"new york", "new", "york"}, "**New York**"},
      {"New York", {"new", "york", "new york"}, "**New York**"},
      {"I love new york city", {"new york"}, "I love **new york** city"},
      {"Paris", {"paris", "ar"}, "**Paris**"},
      {"Paris", {"ar", "paris"}, "**Paris**"},
      {"PARIS and paris", {"Paris"}, "**PARIS** and **paris**"},
      {"newyork", {"new", "york"}, "**newyork**"},
      {"New York", {"new", "york"}, "**New** **York**"},
      {"aaa", {"aa"}, "**aaa**"},
      {"Caf\u00e9 CAF\u00c9", {"caf\u00e9"}, "**Caf\u00e9** **CAF\u00c9**"},
      // Accents are not folded: "cafe" does not match "café".
      {"Caf\u00e9", {"cafe"}, "Caf\u00e9"},
      {"a+b (c)", {"a+b", "(c)"}, "**a+b** **(c)**"},
      {"nothing here", {"zzz", ""}, "nothing here"},
      {"", {"a"}, ""},
      {"keep", {}, "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + testing::PrintToString(c.terms));
    EXPECT_EQ(highlight_terms(c.text, c.terms), c.expected);
  }
}

TEST(CutMarkedTest, NeverSplitsAMarkerOrAPair) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"short", 10, "short"},
      {"abc **def** ghi", 9, "abc "},  // inside the pair: cut before its opening marker
      {"abc **def** ghi", 11, "abc **def**"},
      {"abc **def** ghi", 5, "abc "},   // half of the opening marker is dropped whole
      {"abc **def** ghi", 10, "abc "},  // half of the closing marker
      {"**x** \u00e9\u00e9\u00e9\u00e9", 8, "**x** \u00e9\u00e9"},  // code points, not bytes
  };
  for (const auto& [text, max, expected] : cases) {
    SCOPED_TRACE(text + " @" + std::to_string(max));
    EXPECT_EQ(cut_marked(text, max), expected);
  }
}

TEST(ExtractQueryTermsTest, DropsOperatorsColumnsDigitsAndKeepsPhraseWordsLast) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"   ", {}},
      {"\"Annual Report\" title:budget NOT draft", {"budget", "draft", "annual", "report"}},
      {"cats AND dogs or Birds near fish", {"cats", "dogs", "birds", "fish"}},
      {"report2024 (final), +v2 -old*", {"report", "final", "v", "old"}},
      {"\"room 101\" room", {"room", "101"}},
      {"Same same SAME", {"same"}},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(extract_query_terms(query), expected);
  }
}

TEST(GenerateSnippetTest, WindowsCutsAtBlanksAndHighlights) {
  EXPECT_EQ(generate_snippet("", {"a"}), std::nullopt);
  EXPECT_EQ(generate_snippet("some text", {}), std::nullopt);
  EXPECT_EQ(generate_snippet("some text", {"zzz"}), std::nullopt);
  // A match near the start: no leading ellipsis.
  EXPECT_EQ(generate_snippet("The budget was approved.", {"budget"}),
            "The **budget** was approved.");

  const std::string text = "alpha beta gamma delta epsilon zeta eta theta";
  // "delta" is 17..22: the window 8..31 starts on the blank at 10 and already ends after one.
  EXPECT_EQ(generate_snippet(text, {"delta"}, 9), "... gamma **delta** epsilon ...");
  // With 8 the end (30) moves back to just after the blank at 22.
  EXPECT_EQ(generate_snippet(text, {"delta"}, 8), "... gamma **delta** ...");
  // The earliest match wins, whatever the order of the terms.
  EXPECT_EQ(generate_snippet(text, {"theta", "beta"}, 5), "... **beta** ...");
}

TEST(GenerateSnippetTest, LongSnippetIsCutTo500WithoutSplittingAHighlight) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "word ";
  const auto snippet = generate_snippet(text, {"word"}, 400);
  ASSERT_TRUE(snippet.has_value());
  EXPECT_LE(snippet->size(), kMaxSnippetChars);
  EXPECT_TRUE(snippet->ends_with("..."));
  EXPECT_EQ(snippet->find("***"), std::string::npos);
  // Every opening marker has its closing one.
  std::size_t markers = 0;
  for (std::size_t at = snippet->find("**"); at != std::string::npos;
       at = snippet->find("**", at + 2)) {
    ++markers;
  }
  EXPECT_EQ(markers % 2, 0u);
}

TEST(HighlightSnippetTest, CutsAroundFirstHitAndKeepsPairsWhole) {
  EXPECT_EQ(highlight_snippet("   ", {"a"}), std::nullopt);
  EXPECT_EQ(highlight_snippet("nothing", {"zzz"}), std::nullopt);
  EXPECT_EQ(highlight_snippet("Visit  New\nYork   today", {"new york", "new", "york"}),
            "Visit **New York** today");

  // First hit 100 characters in: the cut starts at character 40 with a leading ellipsis.
  const std::string text = std::string(99, 'x') + " target " + std::string(300, 'y');
  const auto snippet = highlight_snippet(text, {"target"});
  ASSERT_TRUE(snippet.has_value());
  EXPECT_TRUE(snippet->starts_with("\u2026" + std::string(59, 'x') + " **target**"));

  // A max length that falls inside the highlight moves the cut before it.
  const auto cut = highlight_snippet("abc Paris xyz", {"paris", "ar"}, 60, 8);
  EXPECT_EQ(cut, "abc\u2026");
  EXPECT_EQ(highlight_snippet("abc Paris xyz", {"paris", "ar"}, 60, 13), "abc **Paris**\u2026");
}

TEST(RenderSnippetTest, HighlightsBecomeBracketsShortestFirstWithinOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"no marks", "no marks"},
      {"the **forecast** said", "the [forecast] said"},
      {"**a** and **b**", "[a] and [b]"},
      {"**a**b**", "[a]b**"},
      {"****", "****"},
      {"*****", "[*]"},
      {"**split\nline**", "**split\nline**"},
      {"...**caf\u00e9**...", "...[caf\u00e9]..."},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(render_snippet_for_terminal(input), expected);
  }
}

}  // namespace
}  // namespace lumatrove::search
