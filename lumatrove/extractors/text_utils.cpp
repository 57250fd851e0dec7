// Text and failure helpers shared by the document, PDF and archive extractors.
#include "lumatrove/extractors/text_utils.h"

#include <cstring>
#include <filesystem>
#include <new>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors {

namespace {

// Decodes the code point at `i` and its byte length; a malformed byte reads as itself, length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  len = util::utf8_sequence_length(s, i);
  if (len == 0) {
    len = 1;
    return static_cast<unsigned char>(s[i]);
  }
  return util::utf8_decode_at(s, i, len);
}

}  // namespace

bool is_space(char32_t cp) noexcept {
  return util::is_unicode_space(cp);
}

std::string rstrip_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    if (!is_space(decode_at(text, i, len))) end = i + len;
  }
  return std::string(text.substr(0, end));
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    if (!is_space(decode_at(text, i, len))) return false;
  }
  return true;
}

std::string collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    if (is_space(decode_at(text, i, len))) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(text.substr(i, len));
  }
  return out;
}

std::int64_t word_count(std::string_view text) {
  std::int64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    const bool space = is_space(decode_at(text, i, len));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::int64_t text_cap(const models::ScanConfig* config) noexcept {
  const std::int64_t cap = config ? config->max_extracted_text_chars : 100000;
  return cap < 0 ? 0 : cap;
}

std::string cut_chars(std::string_view text, std::int64_t max_chars) {
  if (max_chars <= 0) return {};
  return util::cp_cut(text, static_cast<std::size_t>(max_chars));
}

std::optional<std::string> first_sentence_insight(std::string_view text, std::size_t max_len) {
  const std::size_t mark = text.find_first_of(".!?");
  const std::string_view sentence =
      mark == std::string_view::npos ? text : text.substr(0, mark + 1);
  // The trimmed sentence cut to max_len code points, read without walking a long sentence to its
  // end: only the leading blanks, the first max_len code points and the blanks after them count.
  std::size_t i = 0, len = 0;
  while (i < sentence.size() && is_space(decode_at(sentence, i, len))) i += len;
  const std::size_t begin = i;
  std::size_t last_word_end = begin;
  for (std::size_t taken = 0; i < sentence.size() && taken < max_len; ++taken) {
    const bool space = is_space(decode_at(sentence, i, len));
    i += len;
    if (!space) last_word_end = i;
  }
  std::size_t after = i;
  while (after < sentence.size() && is_space(decode_at(sentence, after, len))) after += len;
  // More text beyond the cut keeps the cut's inner blanks; otherwise trailing blanks go.
  const std::size_t end = after < sentence.size() ? i : last_word_end;
  if (end == begin) return std::nullopt;
  return std::string(sentence.substr(begin, end - begin));
}

std::string os_error_message(int err, std::string_view path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + util::py_repr(path);
}

}  // namespace lumatrove::extractors
