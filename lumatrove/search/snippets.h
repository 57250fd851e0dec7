// Snippet rendering for the terminal.
#pragma once

#include <string>
#include <string_view>

namespace lumatrove::search {

// The snippet with every "**term**" highlight (shortest run of at least one character within
// one line) turned into "[term]"; an empty snippet comes back unchanged. Pure.
std::string render_snippet_for_terminal(std::string_view snippet);

}  // namespace lumatrove::search
