/*
 * Builds a new string in one pass over the input, so the ampersands of the references it writes
 * are not escaped again; other bytes are copied unchanged.
 */
#include "lumatrove/util/html.h"

namespace lumatrove::util {

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace lumatrove::util
