// A made-up vocabulary for generated text: distinct words built from syllables, rank by rank.
#pragma once

#include <cstddef>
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

}  // namespace lumatrove::bench
