// Membership tests and pattern matching over the shared vocabularies.
#include "lumatrove/system/constants.h"

#include <algorithm>
#include <string>

#include "lumatrove/util/text.h"

namespace lumatrove {
namespace {

template <std::size_t N>
bool contains(const std::array<const char*, N>& set, std::string_view value) {
  return std::any_of(set.begin(), set.end(), [&](const char* v) { return value == v; });
}

// The byte length of the UTF-8 sequence starting at `i` (1 for a stray byte).
std::size_t code_point_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t n = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 1;
  return std::min(n, s.size() - i);
}

char fold_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// SQL LIKE as SQLite reads it: "%" any run, "_" any one character (code point), every other
// character literal with ASCII case folded. Backtracks to the last "%" only, so it runs in
// O(text x pattern) at worst.
bool like(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      star_p = p++;
      star_t = t;
    } else if (p < pattern.size() && pattern[p] == '_') {
      t += code_point_length(text, t);
      ++p;
    } else if (p < pattern.size() && fold_ascii(pattern[p]) == fold_ascii(text[t])) {
      ++t;
      ++p;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      star_t += code_point_length(text, star_t);
      t = star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

}  // namespace

bool RepositoryStatus::is_valid(std::string_view value) {
  return contains(kAll, value);
}
bool RepositoryType::is_valid(std::string_view value) {
  return contains(kAll, value);
}
bool TimelineConfidence::is_valid(std::string_view value) {
  return contains(kAll, value);
}
bool EventConfidence::is_valid(std::string_view value) {
  return contains(kOrder, value);
}

bool mime_matches_pattern(std::string_view mime_type, std::string_view pattern) {
  return like(mime_type, pattern);
}

const char* file_type_of_mime(std::string_view mime_type) {
  if (!mime_type.empty()) {
    for (const auto& type : kFileTypeMimePatterns) {
      for (const char* pattern : type.patterns) {
        if (pattern && like(mime_type, pattern)) return type.key;
      }
    }
  }
  return "other";
}

bool is_junk_file_name(std::string_view name) {
  return contains(kSystemJunkFiles, util::to_lower_ascii(name));
}

bool is_junk_dir_name(std::string_view name) {
  return contains(kSystemJunkDirs, util::to_lower_ascii(name));
}

bool is_vision_image_ext(std::string_view extension) {
  return contains(kVisionImageExts, util::to_lower_ascii(extension));
}

}  // namespace lumatrove
