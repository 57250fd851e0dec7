// UTF-8 decoding, repair and code-point counting.
#include "lumatrove/util/utf8.h"

namespace lumatrove::util {

// Validates, decodes, repairs and measures UTF-8 by walking from one sequence start to the next.
// utf8_sequence_length is the common judge: it gives a sequence's length or 0, and the counting,
// cutting, decoding and validity loops step one byte past a 0 or stop there. decode_utf8_replacing
// has its own scanner because it groups broken bytes differently: the cut-short pair E2 82 gives
// two U+FFFD through utf8_to_u32 but one there. Callers must pass an index inside the text.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // The smallest code point that needs this many bytes; anything below it is an overlong form.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // These can only be judged on the decoded value: E0 80 AF has the right shape but gives 0x2F,
  // below 0x800, and ED A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Does no checking, so `len` must be the non-zero result of utf8_sequence_length for the same
// index. E2 82 AC goes 0x2, 0x82, 0x20AC.
char32_t utf8_decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Picks the length by magnitude alone, then puts six bits in each continuation byte: U+00E9
// becomes C3 A9. Surrogates are not filtered, and their bytes would fail is_valid_utf8.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t cp_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const std::size_t len = utf8_sequence_length(text, i);
    // A malformed byte advances by one, which guarantees progress and keeps the count equal to the
    // length of utf8_to_u32's result.
    i += len ? len : 1;
  }
  return n;
}

std::string cp_cut(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < max_chars; ++n) {
    const std::size_t len = utf8_sequence_length(text, i);
    i += len ? len : 1;
  }
  // `i` is a byte offset on a sequence boundary, or the text's end when it is shorter than the
  // limit. Malformed bytes are copied as they are.
  return std::string(text.substr(0, i));
}

std::string cp_pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // Width counts code points, not bytes or screen columns: "é" padded to 3 gets two blanks and is
  // four bytes long.
  const std::size_t n = cp_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string cp_pad_left(std::string_view text, std::size_t width) {
  const std::size_t n = cp_count(text);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += text;
  return out;
}

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  // Every code point uses up at least one byte, so this reserve is always enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += U'\uFFFD';
      ++i;
    } else {
      out += utf8_decode_at(text, i, len);
      i += len;
    }
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  // The round trip changes only the malformed bytes, but each of them grows to the three bytes of
  // U+FFFD.
  return u32_to_utf8(utf8_to_u32(text));
}

std::string decode_utf8_replacing(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (the later ones are 80..BF).
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms and F5 upwards only values above U+10FFFF, so they
    // keep `need` at 0 like stray continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 3;
      // Narrowing the second byte rules out overlong forms after E0 and F0, surrogates after ED
      // and values above U+10FFFF after F4, with no need to decode.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (need == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < need && i + k < bytes.size(); ++k) {
      const unsigned char c = byte(i + k);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      // The byte that does not fit is left unread and starts the next round: E2 82 41 gives one
      // U+FFFD, then "A".
      if (c < min || c > max) break;
    }
    if (k == need) {
      out.append(bytes.substr(i, need));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // `k` counts the accepted bytes including the lead, so it is at least 1 and the loop always
    // moves on.
    i += k;
  }
  return out;
}

bool is_unicode_space(char32_t cp) noexcept {
  // White_Space, which ICU's u_isUWhiteSpace also answers; the separators U+001C..U+001F are not
  // White_Space but split words all the same.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  // Settles the rest of ASCII with one comparison before the longer list.
  if (cp < 0x85) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace lumatrove::util
