// Whole numbers from loosely typed values (JSON numbers, digit texts), as ids arrive from the page.
#pragma once

#include <cstdint>
#include <optional>

#include "lumatrove/util/json_fwd.h"

namespace lumatrove::util {

// The value as a whole number: an integer as is, a finite real with its fraction dropped, a
// boolean as 0 or 1, a text of an optional sign and decimal digits (surrounding white space and
// single underscores between digits allowed); nothing for anything else, null included, and for
// a value outside the 64-bit range. Pure.
std::optional<std::int64_t> integer_value(const Json& value);

}  // namespace lumatrove::util
