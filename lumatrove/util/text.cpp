// Splitting, joining and trimming.
#include "lumatrove/util/text.h"

namespace lumatrove::util {

// Cuts text up and puts it together, always returning fresh strings. trim and split_whitespace
// work on whole code points and is_unicode_space, while split and join work on plain bytes.
std::string trim(std::string_view text) {
  // A malformed byte is never white space: trimming stops at it.
  const auto space_at = [&](std::size_t i, std::size_t len) {
    // The sequence must fill exactly len bytes: for a space followed by a stray 0x80, the backward
    // walk offers two bytes, but the sequence there is one long, so trimming stops.
    return len != 0 && utf8_sequence_length(text, i) == len &&
           is_unicode_space(utf8_decode_at(text, i, len));
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = utf8_sequence_length(text, begin);
    if (!space_at(begin, len)) break;
    begin += len;
  }
  // Walks back by whole sequences: a code point's last byte alone says nothing of its start.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!space_at(start, end - start)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// Keeps empty parts, so n separators give n + 1 parts: "a,,b" gives three, and an empty text gives
// one empty part.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      break;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, so none trails.
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t cp : utf8_to_u32(text)) {
    if (is_unicode_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      word.clear();
    } else {
      append_utf8(word, cp);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace lumatrove::util
