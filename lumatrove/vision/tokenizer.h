// CLIP's byte-pair tokenizer: text cleaned and lower-cased, split into words, each word's UTF-8
// bytes mapped to printable characters and merged by ranked pairs into vocabulary tokens.
// Torch-free.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumatrove::vision {

namespace fs = std::filesystem;

// The merges file beside the weights, gzip-compressed or plain.
inline constexpr const char* kTokenizerFileName = "bpe_simple_vocab_16e6.txt.gz";
inline constexpr const char* kTokenizerPlainFileName = "bpe_simple_vocab_16e6.txt";
// The merges the vocabulary takes from the file (after its header line), at most.
inline constexpr std::size_t kMaxMerges = 48894;
inline constexpr const char* kStartOfText = "<|startoftext|>";
inline constexpr const char* kEndOfText = "<|endoftext|>";

class BpeTokenizer {
 public:
  // From the merges text: a header line, then one "left right" pair per line in rank order.
  explicit BpeTokenizer(std::string_view merges_text);
  // Reads a gzip-compressed or plain merges file. Throws OsError when it cannot be read,
  // ValueError when it holds no merges.
  static BpeTokenizer from_file(const fs::path& path);

  // Token ids of the cleaned text, without start and end markers.
  std::vector<std::int64_t> encode(std::string_view text) const;
  // Exactly `context_length` ids: start marker, the text's ids, end marker, zero padding; an
  // over-long text is cut so that the end marker stays last.
  std::vector<std::int64_t> tokenize(std::string_view text, int context_length = 77) const;

  std::int64_t start_id() const { return start_id_; }
  std::int64_t end_id() const { return end_id_; }
  std::size_t vocab_size() const { return encoder_.size(); }
  // The token text of an id (byte-mapped form), for tests and diagnostics.
  std::string token_text(std::int64_t id) const {
    return decoder_.at(static_cast<std::size_t>(id));
  }

 private:
  std::vector<std::string> bpe(const std::string& word) const;

  std::vector<std::string> byte_encoder_;  // byte value -> UTF-8 of its printable stand-in
  std::unordered_map<std::string, std::int64_t> encoder_;
  std::vector<std::string> decoder_;
  std::unordered_map<std::string, std::size_t> ranks_;  // "left right" -> rank
  std::int64_t start_id_ = 0;
  std::int64_t end_id_ = 0;
  // Merged words already seen; shared by every caller.
  struct Cache {
    std::mutex mu;
    std::unordered_map<std::string, std::vector<std::string>> words;
  };
  std::unique_ptr<Cache> cache_ = std::make_unique<Cache>();
};

// Cleans text the way the tokenizer sees it: HTML character references decoded (twice), Unicode
// NFC composition, white space runs collapsed to one space and trimmed, then lower-cased.
std::string clean_text(std::string_view text);

}  // namespace lumatrove::vision
