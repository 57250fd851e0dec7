// Query tokens and phrases, per-text term coverage and the coverage boost built on them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/search/search_types.h"

namespace lumatrove::search {

inline constexpr double kCoverageExponent = 1.5;
inline constexpr double kPhraseBonus = 0.15;
inline constexpr std::size_t kMinTokensForCoverage = 2;
inline constexpr double kGenericEvidenceWeight = 0.5;
// The 17 stop-words.
extern const std::set<std::string, std::less<>> kStopwords;

// The most distinct terms one search carries; the terms after them are dropped before any
// provider runs, since each provider's work grows with the terms (a query of pasted text must
// not stall the engine).
inline constexpr std::size_t kMaxQueryTerms = 64;
// The most characters (code points) one search carries, for the same reason (a query of one word
// repeated thousands of times has few distinct terms).
inline constexpr std::size_t kMaxQueryChars = 1024;

// A query cut to the bounds.
struct BoundedQuery {
  std::string query;
  // Distinct terms of the original query that the cut query no longer holds.
  std::size_t dropped_terms = 0;
  // True when anything of the original was cut.
  bool cut = false;
};

// A query within both bounds, unchanged. Otherwise the distinct terms (each as first written, in
// order, joined by blanks) of its first kMaxQueryChars characters without a trailing partial
// word, at most kMaxQueryTerms of them. Pure.
BoundedQuery bound_query(std::string_view query);

// Lower-cased runs of Unicode word characters (letters, digits, underscore); repeats and
// stop-words stay. "T-Shirt O'Brien IMG_1234" -> t, shirt, o, brien, img_1234.
std::vector<std::string> tokenize(std::string_view query);
// Adjacent pairs of the query's non-stop-word tokens, joined by one blank.
std::vector<std::string> extract_phrases(std::string_view query);
// The tokens that are not stop-words, order kept.
std::vector<std::string> meaningful_tokens(const std::vector<std::string>& tokens);
// The generic person words (PERSON_WORDS of the query-intent classifier).
const std::set<std::string, std::less<>>& generic_tokens();
// (matched, missing): each token in order, matched when it is a substring of the lower-cased text.
std::pair<std::vector<std::string>, std::vector<std::string>> term_coverage(
    const std::vector<std::string>& query_tokens, std::string_view text);
// The phrases, in order, that are substrings of the lower-cased text.
std::vector<std::string> phrases_present(const std::vector<std::string>& phrases,
                                         std::string_view text);
// The coverage multiplier in 0..1 for one file from the details of the providers that scored it;
// 1.0 for queries of fewer than kMinTokensForCoverage tokens. `query_phrases` is accepted and
// not used: phrase bonuses come from the details.
double compute_coverage_boost(const std::vector<std::string>& query_tokens,
                              const std::vector<std::string>& query_phrases,
                              const std::vector<TermMatchDetail>& provider_details);

}  // namespace lumatrove::search
