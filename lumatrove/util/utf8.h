// UTF-8 decoding, validation and repair, code-point counting, cutting and padding, and the one
// definition of Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumatrove::util {

// Byte length of the well-formed UTF-8 sequence starting at `i`, or 0 when it is malformed
// (overlong, surrogate, above U+10FFFF, cut short or a stray continuation byte).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The code point of the well-formed `len`-byte sequence at `i` (as utf8_sequence_length found it).
char32_t utf8_decode_at(std::string_view text, std::size_t i, std::size_t len);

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

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with one U+FFFD (so a
// multi-byte character cut short at the end becomes a single U+FFFD). Never throws.
std::string decode_utf8_replacing(std::string_view bytes);

// True for the code points that separate words and are trimmed: Unicode's White_Space property
// plus the ASCII information separators U+001C..U+001F.
bool is_unicode_space(char32_t cp) noexcept;

}  // namespace lumatrove::util
