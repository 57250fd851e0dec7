// Query chips.
#include "lumatrove/search/query_chips.h"

#include <unordered_set>

#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

namespace {

// Turns the search text into a list of chips and back, and edits that list. Each operation returns
// a new list and leaves its input alone. Chips are compared through this lower-cased form, while
// the list keeps the spelling that was entered.
std::string fold(std::string_view text) {
  return util::to_lower(text);
}

}  // namespace

std::vector<std::string> parse_query_chips(std::string_view query) {
  // The quoted form must be tried first, or "New York" in quotes would split at its blank. An
  // unclosed quote falls to the second form and stays part of its word.
  static const util::Regex token(R"re("[^"]*"|\S+)re");
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& match : token.find_all(query)) {
    const std::string& raw = match.str();
    // The length check keeps a lone quote mark, which is its own front and back, from being
    // unwrapped.
    std::string chip = raw.size() >= 2 && raw.front() == '"' && raw.back() == '"'
                           ? util::trim(std::string_view(raw).substr(1, raw.size() - 2))
                           : util::trim(raw);
    if (chip.empty() || !seen.insert(fold(chip)).second) continue;
    out.push_back(std::move(chip));
  }
  return out;
}

std::string serialize_chips(const std::vector<std::string>& chips) {
  static const util::Regex space(R"re(\s)re");
  std::vector<std::string> parts;
  for (const auto& chip : chips) {
    std::string text = util::trim(chip);
    if (text.empty()) continue;
    // Quotes keep a chip such as New York in one piece when the text is parsed again.
    parts.push_back(space.contains(text) ? "\"" + text + "\"" : text);
  }
  return util::join(parts, " ");
}

std::vector<std::string> add_term(const std::vector<std::string>& chips, std::string_view term) {
  std::vector<std::string> out = chips;
  std::unordered_set<std::string> present;
  for (const auto& chip : chips) present.insert(fold(chip));
  for (auto& chip : parse_query_chips(term)) {
    if (present.insert(fold(chip)).second) out.push_back(std::move(chip));
  }
  return out;
}

std::vector<std::string> remove_chip(const std::vector<std::string>& chips,
                                     const std::optional<std::string>& term) {
  if (!term) return chips;
  const std::string target = fold(util::trim(*term));
  std::vector<std::string> out;
  for (const auto& chip : chips) {
    if (fold(chip) != target) out.push_back(chip);
  }
  return out;
}

}  // namespace lumatrove::search
