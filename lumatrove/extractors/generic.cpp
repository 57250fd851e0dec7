// File-name insight: stem splitting and the ASCII case-change word breaks.
#include "lumatrove/extractors/generic.h"

#include "lumatrove/system/constants.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors {

namespace {

// These three tests use plain ASCII ranges, independent of the locale. Bytes of multi-byte UTF-8
// characters match none of them, so the splitters below copy such characters through unbroken.
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "JPEGPhoto" -> "JPEG Photo": in a run of two or more capitals followed by a lower-case letter,
// the last capital starts a new word.
std::string split_acronym_runs(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_upper(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_upper(s[j])) ++j;
    // For "JPEGPhoto" the run is "JPEGP", i = 0 and j = 5: four letters are copied, then a blank,
    // then the "P". A single capital, or a run ending at a digit or the end of the name, is copied
    // whole.
    if (j - i >= 2 && j < s.size() && is_lower(s[j])) {
      out.append(s, i, j - 1 - i);
      out += ' ';
      out += s[j - 1];
    } else {
      out.append(s, i, j - i);
    }
    i = j;
  }
  return out;
}

// "MyVacation" -> "My Vacation", "report2023Final" -> "report2023 Final".
std::string split_camel_case(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if ((is_lower(s[i]) || is_digit(s[i])) && i + 1 < s.size() && is_upper(s[i + 1])) out += ' ';
  }
  return out;
}

}  // namespace

std::string filename_stem(std::string_view filename) {
  const std::size_t last_dot = filename.rfind('.');
  const std::size_t first_other = filename.find_first_not_of('.');
  // For ".profile" the last dot is at 0 and the first other character at 1, so the name stays
  // whole. For "photo." the dot is at 5 and the stem is "photo".
  if (last_dot == std::string_view::npos || first_other == std::string_view::npos ||
      last_dot < first_other) {
    return std::string(filename);
  }
  return std::string(filename.substr(0, last_dot));
}

std::optional<std::string> filename_insight(std::string_view filename) {
  if (filename == "." ||
      (filename.starts_with('.') && filename.find('.', 1) == std::string_view::npos)) {
    return std::nullopt;
  }
  std::string text = filename_stem(filename);
  for (char& c : text) {
    if (c == '_' || c == '-') c = ' ';
  }
  // "myJPEGPhoto" becomes "myJPEG Photo" in the inner pass and "my JPEG Photo" in the outer one.
  text = split_camel_case(split_acronym_runs(text));
  std::string collapsed;
  collapsed.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Neighbouring separators leave several blanks: "trip__2023" is "trip  2023" by now and loses
    // one here.
    if (text[i] == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += text[i];
  }
  // Trimming comes before the cut so that blanks at the ends do not use up the length limit.
  text = util::cp_cut(util::trim(collapsed), kMaxInsightTextLen);
  // A stem made only of separators, such as "___", ends up empty here.
  if (text.empty()) return std::nullopt;
  return text;
}

models::ExtractResult GenericExtractor::extract(const models::HashedRecord& rec,
                                                const models::ScanConfig*) const {
  models::FileMetadata metadata;
  metadata.insight_text = filename_insight(rec.filename);
  // The source is set even when no insight came out, so its presence does not prove there is text.
  metadata.insight_source = "filename";
  return extracted_result(rec, std::move(metadata), 0);
}

}  // namespace lumatrove::extractors
