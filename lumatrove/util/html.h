// Text put into the small HTML pages the program writes itself.
#pragma once

#include <string>

namespace lumatrove::util {

// `text` with &, <, >, " and ' written as character references, safe in element text and in
// attribute values of either quote.
std::string html_escape(const std::string& text);

}  // namespace lumatrove::util
