// Query terms, context snippets with "**" highlight markers, and their terminal rendering.
#include "lumatrove/search/snippets.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "lumatrove/search/snippets_internal.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

namespace detail {

namespace {

// The term as a PCRE2 literal: ASCII punctuation escaped, other bytes kept.
std::string literal_pattern(std::string_view term) {
  std::string out;
  for (const char c : term) {
    const auto u = static_cast<unsigned char>(c);
    // PCRE2 reads a backslash before ASCII punctuation as "take this literally", but before a
    // letter or digit it can start a class such as \d, so those stay bare. "c++" becomes "c\+\+".
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

// Moves at least one byte even on malformed UTF-8, so the loops built on it always come to an end.
std::size_t next_cp(std::string_view text, std::size_t pos) {
  const std::size_t len = util::utf8_sequence_length(text, pos);
  return pos + (len == 0 ? 1 : len);
}

}  // namespace

// Gathers the raw hits of all terms, then sorts and merges them. The result is ascending with a
// gap between spans, which is the form mark_spans needs.
std::vector<Span> match_spans(std::string_view text, const std::vector<std::string>& terms) {
  std::vector<Span> spans;
  std::set<std::string, std::less<>> seen;
  for (const std::string& term : terms) {
    if (term.empty() || !seen.insert(term).second) continue;
    const auto& re = util::cached_regex(literal_pattern(term), util::kRegexCaseless);
    // Every occurrence, overlapping ones too: merging below makes them one highlight.
    std::size_t start = 0;
    while (start < text.size()) {
      const auto m = re.search(text, start);
      if (!m || m->end == m->start) break;
      spans.push_back({m->start, m->end});
      // Resumes one character after the start of the hit, not at its end: "ana" in "banana" is
      // found at 1-4 and again at 3-6, and merging gives 1-6.
      start = next_cp(text, m->start);
    }
  }
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (const Span& s : spans) {
    // Touching spans merge too, so "**a****b**" never appears.
    if (!merged.empty() && s.begin <= merged.back().end) {
      // The later span may lie inside the earlier one: after 0-8, a span 2-4 must not pull the end
      // back to 4.
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

std::optional<Span> first_match(std::string_view text, const std::vector<std::string>& terms) {
  std::optional<Span> best;
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    const auto m = util::cached_regex(literal_pattern(term), util::kRegexCaseless).search(text);
    // The leftmost hit wins; when two terms start at the same place, the one listed first keeps
    // it, whatever their lengths.
    if (m && (!best || m->start < best->begin)) best = Span{m->start, m->end};
  }
  return best;
}

// Spans must be ascending and must not overlap, or the unsigned `s.begin - at` would wrap around.
std::string mark_spans(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  std::size_t at = 0;
  for (const Span& s : spans) {
    out.append(text.substr(at, s.begin - at));
    out += "**";
    out.append(text.substr(s.begin, s.end - s.begin));
    out += "**";
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

// Moves by whole characters and stops at either end of the text. Going back, it skips UTF-8
// continuation bytes, so a two-byte "é" is passed in one step.
std::size_t cp_offset(std::string_view text, std::size_t from, std::ptrdiff_t count) {
  std::size_t pos = from;
  if (count >= 0) {
    for (std::ptrdiff_t i = 0; i < count && pos < text.size(); ++i) pos = next_cp(text, pos);
  } else {
    for (std::ptrdiff_t i = 0; i > count && pos > 0; --i) {
      --pos;
      while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    }
  }
  return pos;
}

}  // namespace detail

// Markers count towards max_chars, and the result never ends inside a highlight.
std::string cut_marked(std::string_view marked, std::size_t max_chars) {
  if (util::cp_count(marked) <= max_chars) return std::string(marked);
  std::size_t pos = 0;
  std::size_t chars = 0;
  std::size_t open_at = std::string_view::npos;  // where the unclosed highlight's marker starts
  while (pos < marked.size()) {
    if (marked.compare(pos, 2, "**") == 0) {
      // A marker is cut whole or not at all.
      if (chars + 2 > max_chars) break;
      // Markers alternate: an opening one records its place, a closing one clears it.
      open_at = open_at == std::string_view::npos ? pos : std::string_view::npos;
      pos += 2;
      chars += 2;
      continue;
    }
    if (chars + 1 > max_chars) break;
    pos = detail::cp_offset(marked, pos, 1);
    ++chars;
  }
  // Falls back to before the unclosed marker: "ab **cdef**" cut to 8 stops after "cde" and returns
  // "ab ".
  if (open_at != std::string_view::npos) pos = open_at;
  return std::string(marked.substr(0, pos));
}

std::vector<std::string> extract_query_terms(std::string_view raw_query) {
  std::vector<std::string> terms;
  if (util::trim(raw_query).empty()) return terms;
  std::vector<std::string> phrase_words;
  // Quoted words are taken out before the clean-up below, so they keep digits and operator words:
  // "route 66" in quotes yields both "route" and "66".
  const auto& quoted = util::cached_regex(R"re("([^"]*)")re");
  for (const auto& m : quoted.find_all(raw_query)) {
    for (auto& word : util::split_whitespace(m.group(1))) phrase_words.push_back(std::move(word));
  }
  std::string rest = quoted.replace_all(raw_query, " ");
  // Operators go as whole words in any case, so a plain "and" is dropped while "android" stays.
  rest =
      util::cached_regex(R"(\b(?:AND|OR|NOT|NEAR)\b)", util::kRegexCaseless).replace_all(rest, " ");
  rest = util::cached_regex(R"([+\-^*(),])").replace_all(rest, " ");
  // Removes a column prefix and keeps its value: title:cat leaves "cat".
  rest = util::cached_regex(R"(\w+\s*:)").replace_all(rest, " ");
  // Digits go even inside a word, so an unquoted "mp3" becomes "mp".
  rest = util::cached_regex(R"(\d+)").replace_all(rest, " ");
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& word) {
    // Lower-casing comes before the duplicate test, so "Cat cat" gives one term. Unquoted words
    // are added first, then phrase words.
    std::string term = util::to_lower(util::trim(word));
    if (!term.empty() && seen.insert(term).second) terms.push_back(std::move(term));
  };
  for (const auto& word : util::split_whitespace(rest)) add(word);
  for (const auto& word : phrase_words) add(word);
  return terms;
}

std::string highlight_terms(std::string_view text, const std::vector<std::string>& query_terms) {
  if (text.empty() || query_terms.empty()) return std::string(text);
  return detail::mark_spans(text, detail::match_spans(text, query_terms));
}

std::optional<std::string> generate_snippet(std::string_view text,
                                            const std::vector<std::string>& query_terms,
                                            std::size_t context_chars) {
  if (util::trim(text).empty() || query_terms.empty()) return std::nullopt;
  const auto match = detail::first_match(text, query_terms);
  if (!match) return std::nullopt;
  const auto context = static_cast<std::ptrdiff_t>(context_chars);
  // The window is measured in characters from the first match, so neither edge splits a UTF-8
  // sequence.
  std::size_t start = detail::cp_offset(text, match->begin, -context);
  std::size_t end = detail::cp_offset(text, match->end, context);
  auto is_break = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  // A window that starts inside the text moves forward to whitespace, to avoid opening on part of
  // a word, but never past the match. In "one two three four" with "four" matched and a context of
  // 4, it starts at 10, inside "three", and moves to the space at 13.
  if (start > 0) {
    while (start < match->begin && !is_break(text[start]))
      start = detail::cp_offset(text, start, 1);
  }
  // The same at the other edge, moving back but never into the match. An edge that already is the
  // end of the text is left alone.
  if (end < text.size()) {
    while (end > match->end && !is_break(text[end - 1])) end = detail::cp_offset(text, end, -1);
  }
  std::string snippet = start > 0 ? kSnippetEllipsis : "";
  // Marking runs on the cut window, so every term found there is highlighted, not just the match
  // that placed it.
  snippet += highlight_terms(text.substr(start, end - start), query_terms);
  if (end < text.size()) snippet += kSnippetEllipsis;
  // Measured after marking because markers take up length too; three characters are set aside
  // before the ellipsis is added.
  if (util::cp_count(snippet) > kMaxSnippetChars) {
    snippet = cut_marked(snippet, kMaxSnippetChars - 3) + kSnippetEllipsis;
  }
  return snippet;
}

std::string render_snippet_for_terminal(std::string_view snippet) {
  if (snippet.empty()) return std::string(snippet);
  // "." stops at a line break, so a marker never pairs with one on another line.
  const auto& highlight = util::cached_regex(R"(\*\*(.+?)\*\*)");
  // The lazy pattern closes at the nearest marker, so "**a** b **c**" becomes "[a] b [c]".
  return highlight.replace_all(snippet,
                               [](const util::RegexMatch& m) { return "[" + m.group(1) + "]"; });
}

}  // namespace lumatrove::search
