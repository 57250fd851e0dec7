// Place-name folding and abbreviation variants, for matching only (stored text is never changed).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumatrove::search {

// Generic geographic abbreviations with their full forms, in table order.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> kAbbreviations;
// Full form -> its abbreviations, built once from ABBREVIATIONS in table order.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> kReverseAbbrev;
// The most terms an expanded full-text query may hold.
inline constexpr int kMaxExpandedTerms = 24;

// All functions are pure and thread-safe.

// NFKD without combining marks, fully case-folded, folding punctuation runs and white space
// collapsed to one blank, trimmed: "L'Île-d'Yeu" -> "l ile d yeu".
std::string fold_text(std::string_view text);
// The folded text split at runs of non-word characters, empty pieces dropped.
std::vector<std::string> norm_tokens(std::string_view text);
// The folded token, then its full forms, then its abbreviations, without repeats; empty when the
// token folds to nothing: "st" -> st, saint, sainte.
std::vector<std::string> token_variants(std::string_view token);
// One variant list per kept token of the query, at most kMaxExpandedTerms terms in all.
std::vector<std::vector<std::string>> expand_fts_terms(std::string_view query);
// The expanded terms, repeats dropped, joined by " OR "; empty when the query has no tokens.
// Every term is lower-case word characters only, safe as a plain full-text term.
std::string build_fts_query(std::string_view query);
// True when any variant of `token` is a substring of `text_folded` (already folded); false for
// an empty text.
bool text_contains_token(std::string_view text_folded, std::string_view token);
// (matched, missing) query tokens, in query order and unchanged, under folding and variants.
std::pair<std::vector<std::string>, std::vector<std::string>> alias_term_coverage(
    const std::vector<std::string>& query_tokens, std::string_view text);

}  // namespace lumatrove::search
