// Snippet rendering for the terminal.
#include "lumatrove/search/snippets.h"

#include "lumatrove/util/regex.h"

namespace lumatrove::search {

std::string render_snippet_for_terminal(std::string_view snippet) {
  if (snippet.empty()) return std::string(snippet);
  // "." stops at a line break, so a marker never pairs with one on another line.
  const auto& highlight = util::cached_regex(R"(\*\*(.+?)\*\*)");
  return highlight.replace_all(snippet,
                               [](const util::RegexMatch& m) { return "[" + m.group(1) + "]"; });
}

}  // namespace lumatrove::search
