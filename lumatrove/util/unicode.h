// Unicode normalisation, case mapping and character tests over UTF-8 text (backed by ICU), and
// ASCII-only case mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumatrove::util {

enum class NormalForm { NFC, NFD, NFKC, NFKD };

// Every function below reads UTF-8; invalid bytes are read as U+FFFD. All are pure and thread-safe.

// `text` in the given normalisation form. Throws RuntimeError only when ICU itself fails to load.
std::string normalize(std::string_view text, NormalForm form);

// Compatibility decomposition (NFKD): "ﬁ" becomes "fi", "é" becomes "e" + U+0301.
std::string nfkd(std::string_view text);

// True for a code point with a non-zero canonical combining class (accents, diacritics).
bool is_combining_mark(char32_t cp);

// `text` without its combining marks; run after nfkd() to strip accents.
std::string remove_combining_marks(std::string_view text);

// Full Unicode case folding for caseless comparison: "Straße" becomes "strasse".
std::string case_fold(std::string_view text);

// Full lower / upper case mapping in the root locale (final sigma handled): "İ" lowers to "i̇".
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Only A-Z / a-z change; every other byte, UTF-8 included, is kept. Needs no ICU.
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

// The value of a run of Unicode decimal digits (any script's 0-9); nothing when `digits` is
// empty, holds anything else, or does not fit in 64 bits.
std::optional<std::int64_t> parse_decimal_digits(std::string_view digits);

}  // namespace lumatrove::util
