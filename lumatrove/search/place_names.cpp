// Place-name folding, abbreviation tables and the bounded full-text expansion.
#include "lumatrove/search/place_names.h"

#include <algorithm>

#include "lumatrove/util/regex.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

// Makes different spellings of a place name comparable, so that "St. Malo" and "Saint-Malo" can
// meet. fold_text reduces text to case-folded words with single blanks between them, norm_tokens
// cuts that into words, and token_variants widens one word through the two tables. From there two
// paths part: build_fts_query turns a query into a bounded OR expression by way of
// expand_fts_terms, while alias_term_coverage sorts query tokens into found and missing for one
// text. The tables are filled at program start and only read afterwards; the reverse one is
// derived from this one, so it must stay defined below it.
const std::vector<std::pair<std::string, std::vector<std::string>>> kAbbreviations = {
    {"st", {"saint", "sainte"}},
    {"ste", {"sainte", "saint"}},
    {"mt", {"mount", "mont"}},
    {"mtn", {"mountain"}},
    {"ft", {"fort"}},
    {"pt", {"port", "point"}},
};

// Inverts the table above: "saint" is listed under both st and ste, so its entry becomes {st,
// ste}.
const std::vector<std::pair<std::string, std::vector<std::string>>> kReverseAbbrev = [] {
  std::vector<std::pair<std::string, std::vector<std::string>>> reverse;
  for (const auto& [abbrev, fulls] : kAbbreviations) {
    for (const std::string& full : fulls) {
      auto it = std::find_if(reverse.begin(), reverse.end(),
                             [&](const auto& entry) { return entry.first == full; });
      if (it == reverse.end()) {
        reverse.push_back({full, {}});
        // push_back can reallocate the vector and invalidate the iterator, so it is set again to
        // the new entry.
        it = reverse.end() - 1;
      }
      if (std::find(it->second.begin(), it->second.end(), abbrev) == it->second.end()) {
        it->second.push_back(abbrev);
      }
    }
  }
  return reverse;
}();

namespace {

const std::vector<std::string>* lookup(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& table,
    std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return &v;
  }
  return nullptr;
}

void append_unique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

std::string fold_text(std::string_view text) {
  // Hyphen, apostrophes (straight, U+2019, grave, acute), . , ; : / ( ) [ ] and underscore.
  static const util::Regex kPunct(R"([\-'\x{2019}`\x{00B4}.,;:/()\[\]_]+)");
  static const util::Regex kSpace(R"(\s+)");
  if (text.empty()) return {};
  // Decomposition has to run first: only then is an accent a separate mark that can be removed.
  std::string folded = util::case_fold(util::remove_combining_marks(util::nfkd(text)));
  // Punctuation turns into a blank instead of vanishing, so "Saint-Malo" stays two words; the
  // second pass merges the two blanks that "St. Malo" leaves.
  folded = kSpace.replace_all(kPunct.replace_all(folded, " "), " ");
  // Every white-space run is a single blank now, so trimming blanks is enough.
  const std::size_t first = folded.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const std::size_t last = folded.find_last_not_of(' ');
  return folded.substr(first, last - first + 1);
}

std::vector<std::string> norm_tokens(std::string_view text) {
  static const util::Regex kNonWord(R"(\W+)");
  std::vector<std::string> tokens;
  for (std::string& piece : kNonWord.split(fold_text(text))) {
    if (!piece.empty()) tokens.push_back(std::move(piece));
  }
  return tokens;
}

std::vector<std::string> token_variants(std::string_view token) {
  const std::string folded = fold_text(token);
  if (folded.empty()) return {};
  std::vector<std::string> variants{folded};
  if (const auto* fulls = lookup(kAbbreviations, folded)) {
    for (const std::string& f : *fulls) append_unique(variants, f);
  }
  if (const auto* abbrevs = lookup(kReverseAbbrev, folded)) {
    for (const std::string& a : *abbrevs) append_unique(variants, a);
  }
  return variants;
}

std::vector<std::vector<std::string>> expand_fts_terms(std::string_view query) {
  std::vector<std::vector<std::string>> terms;
  int budget = kMaxExpandedTerms;
  for (const std::string& token : norm_tokens(query)) {
    std::vector<std::string> variants = token_variants(token);
    if (variants.empty()) continue;
    // Seven "st" tokens take 21 of the 24 terms and two plain words 2 more, so another "st" is cut
    // to its first variant, the folded token itself. Repeated tokens use up budget too, since
    // repeats across tokens are dropped only in build_fts_query.
    if (static_cast<int>(variants.size()) > budget) {
      variants.resize(static_cast<std::size_t>(std::max(1, budget)));
    }
    budget -= static_cast<int>(variants.size());
    terms.push_back(std::move(variants));
    if (budget <= 0) break;
  }
  return terms;
}

std::string build_fts_query(std::string_view query) {
  static const util::Regex kWordOnly(R"(\w+)");
  std::vector<std::string> flat;
  for (const auto& variants : expand_fts_terms(query)) {
    for (const std::string& v : variants) {
      // The expression goes to the full-text engine as query syntax: only bare word terms may
      // reach it, whatever folding produced.
      if (kWordOnly.full_match(v)) append_unique(flat, v);
    }
  }
  std::string out;
  for (const std::string& term : flat) {
    if (!out.empty()) out += " OR ";
    out += term;
  }
  return out;
}

bool text_contains_token(std::string_view text_folded, std::string_view token) {
  if (text_folded.empty()) return false;
  // A token that folds to nothing has no variants and so counts as not found.
  for (const std::string& v : token_variants(token)) {
    if (text_folded.find(v) != std::string_view::npos) return true;
  }
  return false;
}

std::pair<std::vector<std::string>, std::vector<std::string>> alias_term_coverage(
    const std::vector<std::string>& query_tokens, std::string_view text) {
  // Folded once for all tokens, because text_contains_token folds only the token.
  const std::string folded = fold_text(text);
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& token : query_tokens) {
    (text_contains_token(folded, token) ? out.first : out.second).push_back(token);
  }
  return out;
}

}  // namespace lumatrove::search
