// Query terms, context snippets with "**" highlight markers, and their terminal rendering.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrove::search {

inline constexpr std::size_t kDefaultContextChars = 120;
inline constexpr std::size_t kMaxSnippetChars = 500;
inline constexpr const char* kSnippetEllipsis = "...";

// All functions are pure and thread-safe.

// The lower-case words of a full-text query without operators, column names, punctuation and
// (outside quotes) digits; quoted phrases contribute their words last; no repeats.
std::vector<std::string> extract_query_terms(std::string_view raw_query);
// A window of `context_chars` around the first occurrence of any term, cut at blanks, with every
// match highlighted and "..." where text was left out; nothing for blank text or no match.
std::optional<std::string> generate_snippet(std::string_view text,
                                            const std::vector<std::string>& query_terms,
                                            std::size_t context_chars = kDefaultContextChars);
// `text` with every case-insensitive occurrence of any term marked "**...**" once: overlapping
// and touching matches merge into one highlight, in the text's own case.
std::string highlight_terms(std::string_view text, const std::vector<std::string>& query_terms);
// The first `max_chars` characters of marked-up text; a "**" marker is kept or dropped whole, and
// the cut moves back before an opening marker whose closing one it would drop. Text that fits
// comes back unchanged.
std::string cut_marked(std::string_view marked, std::size_t max_chars);

// The snippet with every "**term**" highlight (shortest run of at least one character within
// one line) turned into "[term]"; an empty snippet comes back unchanged.
std::string render_snippet_for_terminal(std::string_view snippet);

}  // namespace lumatrove::search
