// A made-up vocabulary for generated text: distinct words built from syllables, rank by rank;
// and reproducible file contents, random bytes or text of those words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace lumatrove::bench {

// `size` distinct words; word i spells i + 7 in base 20 with one syllable per digit.
inline std::vector<std::string> made_up_words(std::size_t size) {
  static const char* const syllables[] = {"ka",  "lo",  "mi",   "ne",  "ru",  "sa",  "to",
                                          "vi",  "ber", "dan",  "fel", "gor", "hin", "jul",
                                          "mar", "pel", "quin", "ros", "tal", "wen"};
  std::vector<std::string> words;
  words.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    std::string w;
    std::size_t n = i + 7;
    do {
      w += syllables[n % 20];
      n /= 20;
    } while (n > 0);
    words.push_back(std::move(w));
  }
  return words;
}

// A made-up vocabulary whose word frequencies follow Zipf's law, as natural text does.
class ZipfWords {
 public:
  ZipfWords(std::size_t size, unsigned seed) : rng_(seed), words_(made_up_words(size)) {
    std::vector<double> weights;
    for (std::size_t i = 0; i < size; ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  const std::string& at(std::size_t rank) const { return words_.at(rank); }
  // `count` words drawn by frequency, joined by blanks.
  std::string text(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ' ';
      out += words_[pick_(rng_)];
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> pick_;
};

// xorshift64*: fast, reproducible bytes that do not compress.
class Bytes {
 public:
  explicit Bytes(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1DULL;
  }
  void fill(std::string& buf, std::size_t size) {
    buf.resize(size);
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(buf.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
  }
  // Words from a 5,000-word vocabulary, frequent ones far more often (as in real text), so text
  // files go through text extraction and the full-text index grows as it would on an archive.
  void fill_text(std::string& buf, std::size_t size) {
    static const std::vector<std::string> vocabulary = made_up_words(5000);
    buf.clear();
    while (buf.size() < size) {
      // The product of two uniform picks favours low ranks.
      const std::size_t rank = (next() % 5000) * (next() % 5000) / 5000;
      buf += vocabulary[rank];
      buf += (next() % 12 == 0) ? '\n' : ' ';
    }
    buf.resize(size);
  }

 private:
  std::uint64_t s_;
};

}  // namespace lumatrove::bench
