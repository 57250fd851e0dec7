// Message-style quoting of values.
#include "lumatrove/util/quote.h"

#include <cstdio>
#include <system_error>

#include "lumatrove/util/utf8.h"

namespace lumatrove::util {
namespace {

// Turns arbitrary bytes into quoted text that stays on one line. py_repr walks the text one UTF-8
// sequence at a time, copies what is_printable accepts and escapes the rest, such as controls,
// surrogates and the line separators; os_error_text puts the system's error text before a path
// quoted that way.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || (cp >= 0x2028 && cp <= 0x2029)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return true;
}

}  // namespace

std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    // Length zero marks a byte that starts no valid sequence: it is shown as \xNN and skipped
    // alone, so malformed input still advances the loop.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    const char32_t cp = utf8_decode_at(text, i, len);
    // Besides the backslash, only the chosen quote is escaped: a'b comes out as "a'b", while a
    // text holding both kinds gets single quotes and escapes just those.
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (!is_printable(cp)) {
      if (cp < 0x100) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      } else if (cp < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      }
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += quote;
  return out;
}

std::string os_error_text(int err, std::string_view path) {
  return std::error_code(err, std::generic_category()).message() + ": " + py_repr(path);
}

}  // namespace lumatrove::util
