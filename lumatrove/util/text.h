// Splitting, joining and trimming; includes the UTF-8, quoting, number-format and case helpers
// that most users of this header also need.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/util/number_format.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::util {

// `text` without leading and trailing is_unicode_space code points.
std::string trim(std::string_view text);
std::vector<std::string> split(std::string_view text, char sep);
// Splits on runs of is_unicode_space code points, dropping empty pieces; invalid UTF-8 becomes
// U+FFFD.
std::vector<std::string> split_whitespace(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace lumatrove::util
