// The byte-pair tokenizer.
#include "lumatrove/vision/tokenizer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "lumatrove/errors.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::vision {

namespace {

constexpr const char* kWordPattern =
    R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)";
constexpr const char* kEndOfWord = "</w>";

std::string utf8_of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
  return out;
}

// Printable bytes stand for themselves; the others map to code points from 256 up, so every
// byte has a visible, non-space stand-in.
std::vector<std::string> make_byte_encoder() {
  std::vector<int> printable(256, 0);
  for (int b = '!'; b <= '~'; ++b) printable[b] = 1;
  for (int b = 0xa1; b <= 0xac; ++b) printable[b] = 1;
  for (int b = 0xae; b <= 0xff; ++b) printable[b] = 1;
  std::vector<std::string> table(256);
  char32_t next = 256;
  for (int b = 0; b < 256; ++b) table[b] = utf8_of(printable[b] ? char32_t(b) : next++);
  return table;
}

// The table in code-point order of the stand-ins' bytes as the vocabulary lists them: printable
// bytes first (in byte order), then the remapped ones.
std::vector<std::string> byte_vocabulary(const std::vector<std::string>& table) {
  std::vector<std::string> printable, remapped;
  for (int b = 0; b < 256; ++b) {
    const bool is_printable = (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || b >= 0xae;
    (is_printable ? printable : remapped).push_back(table[b]);
  }
  printable.insert(printable.end(), remapped.begin(), remapped.end());
  return printable;
}

// Splits a UTF-8 text into its characters.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string decode_entity(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "nbsp") return utf8_of(0xa0);
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string digits(name.substr(hex ? 2 : 1));
    if (digits.empty() || digits.size() > 7) return {};
    char* end = nullptr;
    const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    if (*end != '\0' || cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {};
    return utf8_of(static_cast<char32_t>(cp));
  }
  return {};
}

std::string html_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      const std::size_t semi = text.find(';', i + 1);
      if (semi != std::string_view::npos && semi - i <= 10) {
        const std::string decoded = decode_entity(text.substr(i + 1, semi - i - 1));
        if (!decoded.empty()) {
          out += decoded;
          i = semi;
          continue;
        }
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string read_merges_file(const fs::path& path) {
  // gzread passes plain files through unchanged.
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) throw OsError("cannot open " + path.string() + ": " + std::strerror(errno));
  std::string text;
  char buffer[65536];
  int n = 0;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  int error = Z_OK;
  const char* message = gzerror(file, &error);
  const std::string reason = message ? message : "";
  gzclose(file);
  if (n < 0 || (error != Z_OK && error != Z_STREAM_END)) {
    throw OsError("cannot read " + path.string() + ": " + reason);
  }
  return text;
}

}  // namespace

std::string clean_text(std::string_view text) {
  const std::string unescaped = html_unescape(html_unescape(text));
  const std::string spaced = util::cached_regex(R"(\s+)").replace_all(unescaped, " ");
  return util::to_lower(util::trim(spaced));
}

BpeTokenizer::BpeTokenizer(std::string_view merges_text) : byte_encoder_(make_byte_encoder()) {
  std::vector<std::pair<std::string, std::string>> merges;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos <= merges_text.size() && merges.size() < MAX_MERGES) {
    std::size_t eol = merges_text.find('\n', pos);
    if (eol == std::string_view::npos) eol = merges_text.size();
    std::string_view line = merges_text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line_no++ == 0) continue;  // the header line
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (line.empty() || space == std::string_view::npos) {
      if (pos > merges_text.size()) break;
      continue;
    }
    merges.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
  }
  if (merges.empty()) throw ValueError("the tokenizer's merges file holds no merges");
  std::vector<std::string> vocab = byte_vocabulary(byte_encoder_);
  const std::size_t bytes = vocab.size();
  for (std::size_t i = 0; i < bytes; ++i) vocab.push_back(vocab[i] + kEndOfWord);
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    vocab.push_back(merges[rank].first + merges[rank].second);
    ranks_.emplace(merges[rank].first + " " + merges[rank].second, rank);
  }
  vocab.push_back(START_OF_TEXT);
  vocab.push_back(END_OF_TEXT);
  for (std::size_t id = 0; id < vocab.size(); ++id) {
    encoder_.emplace(vocab[id], static_cast<std::int64_t>(id));
  }
  decoder_ = std::move(vocab);
  start_id_ = encoder_.at(START_OF_TEXT);
  end_id_ = encoder_.at(END_OF_TEXT);
  // The markers written in a text stay whole tokens.
  cache_->words.emplace(START_OF_TEXT, std::vector<std::string>{START_OF_TEXT});
  cache_->words.emplace(END_OF_TEXT, std::vector<std::string>{END_OF_TEXT});
}

BpeTokenizer BpeTokenizer::from_file(const fs::path& path) {
  return BpeTokenizer(read_merges_file(path));
}

std::vector<std::string> BpeTokenizer::bpe(const std::string& token) const {
  {
    std::lock_guard lock(cache_->mu);
    if (auto it = cache_->words.find(token); it != cache_->words.end()) return it->second;
  }
  std::vector<std::string> word = characters(token);
  if (word.empty()) return {};
  word.back() += kEndOfWord;
  while (word.size() > 1) {
    std::size_t best_rank = std::numeric_limits<std::size_t>::max();
    std::size_t best = 0;
    for (std::size_t i = 0; i + 1 < word.size(); ++i) {
      const auto it = ranks_.find(word[i] + " " + word[i + 1]);
      if (it != ranks_.end() && it->second < best_rank) {
        best_rank = it->second;
        best = i;
      }
    }
    if (best_rank == std::numeric_limits<std::size_t>::max()) break;
    const std::string left = word[best], right = word[best + 1];
    std::vector<std::string> merged;
    for (std::size_t i = 0; i < word.size();) {
      if (i + 1 < word.size() && word[i] == left && word[i + 1] == right) {
        merged.push_back(left + right);
        i += 2;
      } else {
        merged.push_back(word[i]);
        ++i;
      }
    }
    word = std::move(merged);
  }
  std::lock_guard lock(cache_->mu);
  if (cache_->words.size() < 100000) cache_->words.emplace(token, word);
  return word;
}

std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> ids;
  const std::string cleaned = clean_text(text);
  for (const util::RegexMatch& match :
       util::cached_regex(kWordPattern, util::kRegexCaseless).find_all(cleaned)) {
    std::string mapped;
    for (unsigned char byte : match.str()) mapped += byte_encoder_[byte];
    for (const std::string& piece : bpe(mapped)) {
      const auto it = encoder_.find(piece);
      // Every single byte and byte+</w> is in the vocabulary, so a piece is always found.
      if (it != encoder_.end()) ids.push_back(it->second);
    }
  }
  return ids;
}

std::vector<std::int64_t> BpeTokenizer::tokenize(std::string_view text, int context_length) const {
  std::vector<std::int64_t> tokens{start_id_};
  const std::vector<std::int64_t> body = encode(text);
  tokens.insert(tokens.end(), body.begin(), body.end());
  tokens.push_back(end_id_);
  const std::size_t length = static_cast<std::size_t>(std::max(context_length, 2));
  if (tokens.size() > length) {
    tokens.resize(length);
    tokens.back() = end_id_;
  }
  tokens.resize(length, 0);
  return tokens;
}

}  // namespace lumatrove::vision
