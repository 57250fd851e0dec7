// Text helpers that count, cut and pad by code point, quote values, and format numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrove::util {

// Number of code points in UTF-8 text (a stray byte counts as one).
std::size_t cp_count(std::string_view text);

// The first `max_chars` code points of `text`; never splits a UTF-8 sequence.
std::string cp_cut(std::string_view text, std::size_t max_chars);

// Pads with blanks to `width` code points (text already that long is returned unchanged).
std::string cp_pad_right(std::string_view text, std::size_t width);
std::string cp_pad_left(std::string_view text, std::size_t width);

// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 byte with U+FFFD.
std::string sanitize_utf8(std::string_view text);

// A value quoted the way messages show it: single quotes (double quotes when the text holds a
// single quote and no double quote), with backslash escapes for quotes, backslashes and controls.
std::string py_repr(std::string_view text);

// Rounds to `ndigits` decimals, ties to even on the exact binary value.
double round_half_even(double value, int ndigits = 0);

// Fixed-point text with `ndigits` decimals, rounded half to even.
std::string format_fixed(double value, int ndigits);

// The shortest decimal that reads back as the same double, with at least one digit after the
// point and an exponent only below 1e-4 or from 1e16 on (as Python's repr): 1.0, 0.9, 1e-05.
std::string py_float_repr(double value);

// Integer text with "," between groups of three digits: 1234567 -> "1,234,567".
std::string thousands(std::int64_t value);

std::string trim(std::string_view text);
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
std::vector<std::string> split(std::string_view text, char sep);
// Splits on runs of Unicode white space (and the ASCII separators U+001C..U+001F), dropping empty
// pieces; invalid UTF-8 becomes U+FFFD.
std::vector<std::string> split_whitespace(std::string_view text);
// Lower case by Unicode's full case mapping, independent of the locale (invalid UTF-8 becomes U+FFFD).
std::string to_lower_unicode(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace lumatrove::util
