// Whole numbers from loosely typed values.
#include "lumatrove/util/int_value.h"

#include <charconv>
#include <cmath>
#include <string>

#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"

namespace lumatrove::util {

namespace {

// Turns a loosely typed JSON value into a 64-bit integer or nothing. integer_value picks the rule
// by JSON type and hands strings to integer_text, which strips white space, a plus sign and single
// underscores, so " +1_000 " becomes "1000" before conversion. "1__0" and "1_" yield nothing.
std::optional<std::int64_t> integer_text(const std::string& raw) {
  const std::string text = trim(raw);
  std::string digits;
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    if (text[at] == '-') digits += '-';
    ++at;
  }
  bool last_digit = false;
  bool any = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c >= '0' && c <= '9') {
      digits += c;
      last_digit = any = true;
    } else if (c == '_' && last_digit && at + 1 < text.size() && text[at + 1] >= '0' &&
               text[at + 1] <= '9') {
      last_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  std::int64_t out = 0;
  // from_chars accepts a leading minus but no plus, and reports a number too large for 64 bits
  // through ec.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::int64_t> integer_value(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // Unsigned values also count as integers here, so those above INT64_MAX are refused before the
    // signed read could wrap them.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The bounds are -2^63, which fits, and 2^63, which does not; casting a double outside them is
    // undefined.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return integer_text(value.get<std::string>());
  return std::nullopt;
}

}  // namespace lumatrove::util
