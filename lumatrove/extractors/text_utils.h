// Text and failure helpers shared by the document, PDF and archive extractors.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/system/constants.h"
#include "lumatrove/models/scan_config.h"

namespace lumatrove::extractors {

// True for the code points that count as white space when text is split into words or trimmed
// (util::is_unicode_space).
bool is_space(char32_t cp) noexcept;

// `text` without trailing white space.
std::string rstrip_space(std::string_view text);

// True when `text` is empty or white space only.
bool is_blank(std::string_view text);

// Every run of white space replaced by one space, then trimmed.
std::string collapse_space(std::string_view text);

// Number of white-space-separated words.
std::int64_t word_count(std::string_view text);

// The scan's extracted-text cap (100000 without settings), never below 0.
std::int64_t text_cap(const models::ScanConfig* config) noexcept;

// The first `max_chars` code points of `text` (nothing for a negative count).
std::string cut_chars(std::string_view text, std::int64_t max_chars);

// The insight of a body text: up to and including its first ".", "!" or "?" anywhere, trimmed
// (the whole text trimmed when it has none), cut to `max_len` code points; nothing when empty.
std::optional<std::string> first_sentence_insight(std::string_view text,
                                                  std::size_t max_len = kMaxInsightTextLen);

// The system's message for a failed file operation: "[Errno N] <reason>: '<path>'".
std::string os_error_message(int err, std::string_view path);

}  // namespace lumatrove::extractors
