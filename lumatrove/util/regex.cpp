// PCRE2-backed regular expressions.
#include "lumatrove/util/regex.h"

// Wraps PCRE2 so that callers see byte offsets and copied strings instead of its C types. The
// constructor compiles a pattern once, and every matching operation goes through run, which
// differs only by start offset and options. find_all repeats run across the subject, and
// replace_all and split build their results from the gaps between its matches. cached_regex shares
// compiled patterns across the process. The code unit width must be defined before pcre2.h is
// included, since it makes the unsuffixed names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <map>
#include <mutex>
#include <utility>

#include "lumatrove/util/errors.h"

namespace lumatrove::util {
namespace {

pcre2_code* as_code(const std::shared_ptr<void>& p) {
  return static_cast<pcre2_code*>(p.get());
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  // A negative result means PCRE2 has no text for the code or the buffer was too small, so the
  // bare number is reported.
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Index of the byte after the code point that starts at `pos` (one byte for a stray byte).
std::size_t next_code_point(std::string_view s, std::size_t pos) {
  // Skips continuation bytes, at most four bytes in all: for C3 A9 at 0 the result is 2.
  std::size_t i = pos + 1;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && i - pos < 4) ++i;
  return i;
}

// Lets unique_ptr free the match data on every way out of run, exceptions included.
struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

}  // namespace

std::string RegexMatch::group(std::size_t index) const {
  if (index >= groups.size() || !groups[index]) return {};
  return *groups[index];
}

bool RegexMatch::has_group(std::size_t index) const {
  return index < groups.size() && groups[index].has_value();
}

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), flags_(flags) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kRegexCaseless) options |= PCRE2_CASELESS;
  if (flags & kRegexMultiline) options |= PCRE2_MULTILINE;
  if (flags & kRegexDotAll) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The length is passed explicitly, so a pattern may contain NUL bytes.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                   options, &error, &offset, nullptr);
  if (code == nullptr) {
    throw ValueError("invalid regular expression at offset " + std::to_string(offset) + ": " +
                     pcre2_message(error));
  }
  // JIT is an optimisation only; matching falls back to the interpreter when it is unavailable.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // The deleter travels with the pointer, so copies of a Regex share one compiled pattern and the
  // last one frees it.
  code_ =
      std::shared_ptr<void>(code, [](void* p) { pcre2_code_free(static_cast<pcre2_code*>(p)); });
}

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t start,
                                     unsigned options) const {
  // A start equal to the size is allowed, because an empty match can sit at the very end; beyond
  // it PCRE2 would report an error.
  if (start > subject.size()) return std::nullopt;
  pcre2_code* code = as_code(code_);
  // Fresh match data for each call keeps concurrent matches on one Regex apart. Sizing it from the
  // pattern leaves room for every group.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!md) throw RuntimeError("out of memory for regular expression match data");
  // A null pointer with length zero is not accepted by every PCRE2 build.
  static const char kEmpty[] = "";
  const char* data = subject.data() != nullptr ? subject.data() : kEmpty;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(), start, options,
                       md.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw RuntimeError("regular expression match failed: " + pcre2_message(rc));
  // Uses the pattern's full group count rather than rc, which stops at the highest group that took
  // part: (a)|(b) on "a" gives rc 2 but count 3, so group 2 still gets an unset entry.
  const uint32_t count = pcre2_get_ovector_count(md.get());
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  RegexMatch m;
  m.start = ov[0];
  m.end = ov[1];
  m.groups.reserve(count);
  m.spans.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.groups.emplace_back(std::nullopt);
      m.spans.emplace_back(RegexMatch::npos, RegexMatch::npos);
    } else {
      m.groups.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
      m.spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
  }
  return m;
}

bool Regex::full_match(std::string_view subject) const {
  // Anchoring the end inside the match lets PCRE2 backtrack to fit: a|ab fully matches "ab",
  // although the first alternative alone would stop after "a".
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED).has_value();
}

std::optional<RegexMatch> Regex::match(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED);
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  return run(subject, start, 0);
}

// For a* on "ba" this finds 0-0, then fails the retry at 0 and steps to 1, finds 1-2, and ends
// with the empty match 2-2.
std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    std::optional<RegexMatch> m;
    if (after_empty) {
      // After an empty match, first look for a non-empty match at the same place, as Perl does.
      m = run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!m) {
        if (pos >= subject.size()) break;
        // Steps a whole code point, so the next search does not start inside a character.
        pos = next_code_point(subject, pos);
        after_empty = false;
        continue;
      }
    } else {
      // Passes the whole subject with an offset, not a substring, so lookbehind and \b still see
      // the text before pos.
      m = run(subject, pos, 0);
      if (!m) break;
    }
    after_empty = m->end == m->start;
    pos = m->end;
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace_all(
    std::string_view subject, const std::function<std::string(const RegexMatch&)>& replacer) const {
  std::string out;
  std::size_t last = 0;
  // All matches are collected before the first replacer call, so replacement text is never
  // searched again.
  for (const RegexMatch& m : find_all(subject)) {
    out.append(subject.substr(last, m.start - last));
    out.append(replacer(m));
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [&](const RegexMatch&) { return std::string(replacement); });
}

// Yields one piece more than there are matches: a comma pattern on "a,,b" gives "a", "" and "b",
// and an empty subject without a match gives one empty piece. Captured groups are not added.
std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  for (const RegexMatch& m : find_all(subject)) {
    out.emplace_back(subject.substr(last, m.start - last));
    last = m.end;
  }
  out.emplace_back(subject.substr(last));
  return out;
}

const Regex& cached_regex(std::string_view pattern, unsigned flags) {
  static std::mutex mutex;
  // std::map never moves its nodes, so references handed out stay valid.
  static std::map<std::pair<std::string, unsigned>, Regex> cache;
  // Held while compiling too, so threads asking for the same new pattern compile it once, and
  // others wait meanwhile.
  std::lock_guard<std::mutex> lock(mutex);
  auto key = std::make_pair(std::string(pattern), flags);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, Regex(pattern, flags)).first;
  return it->second;
}

}  // namespace lumatrove::util
