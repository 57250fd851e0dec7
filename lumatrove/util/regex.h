// PCRE2 regular expressions (UTF + Unicode properties) with match, search, find-all, replace and
// split.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrove::util {

// Compile options; combine with `|`.
enum RegexFlags : unsigned {
  kRegexNone = 0,
  kRegexCaseless = 1u << 0,   // Unicode-aware case-insensitive matching
  kRegexMultiline = 1u << 1,  // ^ and $ also at line breaks
  kRegexDotAll = 1u << 2,     // . also matches a line break
};

// One match: byte offsets into the subject and the captured groups (group 0 is the whole match).
struct RegexMatch {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::size_t start = 0;
  std::size_t end = 0;
  // Per group: the captured text, or nothing when the group did not take part.
  std::vector<std::optional<std::string>> groups;
  // Per group: [begin, end) byte offsets, npos for a group that did not take part.
  std::vector<std::pair<std::size_t, std::size_t>> spans;

  const std::string& str() const { return *groups[0]; }
  // The group's text; an empty string for a group that did not take part or does not exist.
  std::string group(std::size_t index) const;
  // True when the group exists and took part in the match.
  bool has_group(std::size_t index) const;
};

// A compiled pattern. Patterns are always UTF-8 with Unicode properties on (\w, \d, \s, \b and
// case folding follow Unicode); invalid UTF-8 in a subject never matches any character rather
// than failing. The matching operations throw RuntimeError only when PCRE2 gives up (its match
// or depth limit). Immutable after construction: one instance may be used from many threads.
class Regex {
 public:
  // Compiles `pattern`; throws ValueError naming the offset and PCRE2's message when it is invalid.
  explicit Regex(std::string_view pattern, unsigned flags = kRegexNone);

  const std::string& pattern() const { return pattern_; }
  unsigned flags() const { return flags_; }

  // True when the whole subject matches.
  bool full_match(std::string_view subject) const;
  // The match anchored at the start of the subject (it need not reach the end), or nothing.
  std::optional<RegexMatch> match(std::string_view subject) const;
  // The first match at or after byte offset `start`, or nothing.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  // True when the pattern occurs anywhere in the subject.
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // Every non-overlapping match, left to right (an empty match never repeats at one position).
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // The subject with every match replaced by `replacement`, taken literally (no $ references).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // The subject with every match replaced by what `replacer` returns for it.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const RegexMatch&)>& replacer) const;
  // The pieces between matches, empty pieces included (as str.split with a pattern).
  std::vector<std::string> split(std::string_view subject) const;

 private:
  std::optional<RegexMatch> run(std::string_view subject, std::size_t start,
                                unsigned options) const;

  std::string pattern_;
  unsigned flags_ = kRegexNone;
  std::shared_ptr<void> code_;  // pcre2_code_8, freed with pcre2_code_free
};

// The process-wide compiled form of `pattern` with `flags`, compiled on first use. Thread-safe
// (one lock around the cache); entries live until the process ends, so the reference stays
// valid. Throws ValueError for an invalid pattern (nothing is cached then).
const Regex& cached_regex(std::string_view pattern, unsigned flags = kRegexNone);

}  // namespace lumatrove::util
