// Match spans and code-point offsets shared by the snippet and reason highlighters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrove::search::detail {

// A byte range [begin, end) of a text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  auto operator<=>(const Span&) const = default;
};

// Every case-insensitive occurrence of the non-empty terms, sorted, overlapping and touching
// ones merged.
std::vector<Span> match_spans(std::string_view text, const std::vector<std::string>& terms);
// The earliest case-insensitive occurrence of any non-empty term (the earlier term on a tie).
std::optional<Span> first_match(std::string_view text, const std::vector<std::string>& terms);
// The text with "**" around each span (spans sorted and disjoint).
std::string mark_spans(std::string_view text, const std::vector<Span>& spans);
// The byte offset `count` code points after (or, negative, before) `from`, within the text.
std::size_t cp_offset(std::string_view text, std::size_t from, std::ptrdiff_t count);

}  // namespace lumatrove::search::detail
