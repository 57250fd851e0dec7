// Tests of the terminal snippet rendering.
#include "lumatrove/search/snippets.h"

#include <gtest/gtest.h>

namespace lumatrove::search {
namespace {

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
