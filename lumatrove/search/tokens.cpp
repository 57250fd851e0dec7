// Query tokens, phrases, term coverage and the coverage boost.
#include "lumatrove/search/tokens.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "lumatrove/search/query_intent.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

// Cuts a query to its bounds, splits it into lower-case tokens and two-word phrases, and turns the
// terms that matched into a score multiplier. tokenize is the base: extract_phrases pairs its
// output without stop-words, and bound_query uses it to count the terms it dropped. The two text
// checks, term_coverage and phrases_present, lower only the text, so they rely on tokens and
// phrases that are lower-case already. compute_coverage_boost reads no text; it works from the
// matches recorded in the provider details. Apart from patterns compiled once and constant word
// sets, no state lasts between calls.
const std::set<std::string, std::less<>> kStopwords = {"a",   "an",  "at",   "be",   "by",  "in",
                                                       "is",  "of",  "on",   "to",   "are", "for",
                                                       "the", "was", "been", "were", "with"};

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view query) {
  static const util::Regex kNonWord(R"(\W+)");
  std::vector<std::string> tokens;
  for (const std::string& piece : kNonWord.split(query)) {
    // A query that begins or ends with punctuation can split into empty pieces; without this test
    // they would become tokens, and an empty token is a substring of any text.
    if (!piece.empty()) tokens.push_back(util::to_lower(piece));
  }
  return tokens;
}

BoundedQuery bound_query(std::string_view query) {
  static const util::Regex kWord(R"(\w+)");
  static const util::Regex kTrailingWord(R"(\w+\z)");
  static const util::Regex kLeadingWord(R"(\A\w)");

  BoundedQuery out;
  std::string kept = util::cp_cut(query, kMaxQueryChars);
  // Sizes are in bytes while the limit is in characters; a shorter prefix is enough to show that
  // something was cut.
  if (kept.size() < query.size()) {
    out.cut = true;
    // A word split by the cut would become a different term: drop its head as well.
    if (kLeadingWord.contains(query.substr(kept.size()))) {
      // If the limit falls inside "sunset" and leaves "sun", "sun" goes too. A single word of 2000
      // characters is erased completely, which gives an empty query with one dropped term.
      if (const auto tail = kTrailingWord.search(kept)) kept.erase(tail->start);
    }
  }
  std::unordered_set<std::string> distinct;
  std::vector<std::string> first_forms;  // each distinct term as first written, in order
  for (const auto& match : kWord.find_all(kept)) {
    std::string term = util::to_lower(match.str());
    // Repeats are skipped before the limit is tested, so only a 65th distinct term marks the query
    // as cut. "Beach beach SUN" gives the keys beach and sun but keeps the forms "Beach" and
    // "SUN".
    if (distinct.count(term)) continue;
    if (distinct.size() == kMaxQueryTerms) {
      out.cut = true;
      break;
    }
    distinct.insert(std::move(term));
    first_forms.push_back(match.str());
  }
  if (out.cut) {
    std::unordered_set<std::string> dropped;
    // The original query is tokenized here, so terms lost to either bound are counted, once each
    // however often they occur.
    for (std::string& term : tokenize(query)) {
      if (!distinct.count(term)) dropped.insert(std::move(term));
    }
    out.dropped_terms = dropped.size();
  }
  // A cut query is pasted text rather than typed syntax: its distinct terms are all it keeps, so
  // a word repeated thousands of times costs the providers one term.
  out.query = out.cut ? util::join(first_forms, " ") : std::move(kept);
  return out;
}

std::vector<std::string> meaningful_tokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const std::string& t : tokens) {
    // The set holds lower-case words, so "The" would pass as meaningful; callers pass tokens that
    // tokenize has lowered.
    if (kStopwords.count(t) == 0) out.push_back(t);
  }
  return out;
}

std::vector<std::string> extract_phrases(std::string_view query) {
  const std::vector<std::string> words = meaningful_tokens(tokenize(query));
  std::vector<std::string> phrases;
  // Writing i + 1 < size keeps the unsigned arithmetic from wrapping on an empty list. "view of
  // the bay" becomes view, bay and gives the single phrase "view bay".
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    phrases.push_back(words[i] + " " + words[i + 1]);
  return phrases;
}

const std::set<std::string, std::less<>>& generic_tokens() {
  return kPersonWords;
}

std::pair<std::vector<std::string>, std::vector<std::string>> term_coverage(
    const std::vector<std::string>& query_tokens, std::string_view text) {
  const std::string lowered = util::to_lower(text);
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  // Matching ignores word borders, so "art" counts as present in "party". A repeated token is
  // reported once per occurrence.
  for (const std::string& token : query_tokens) {
    (contains(lowered, token) ? out.first : out.second).push_back(token);
  }
  return out;
}

std::vector<std::string> phrases_present(const std::vector<std::string>& phrases,
                                         std::string_view text) {
  const std::string lowered = util::to_lower(text);
  std::vector<std::string> out;
  for (const std::string& phrase : phrases) {
    // The phrase must appear with exactly one blank: "view bay" is not found in "view of the bay".
    if (contains(lowered, phrase)) out.push_back(phrase);
  }
  return out;
}

double compute_coverage_boost(const std::vector<std::string>& query_tokens,
                              const std::vector<std::string>& /*query_phrases*/,
                              const std::vector<TermMatchDetail>& provider_details) {
  if (query_tokens.size() < kMinTokensForCoverage) return 1.0;

  std::set<std::string, std::less<>> matched_union;
  std::set<std::string, std::less<>> phrase_union;
  for (const TermMatchDetail& d : provider_details) {
    // Sets make a term found by several providers count once.
    matched_union.insert(d.matched_terms.begin(), d.matched_terms.end());
    phrase_union.insert(d.phrases_matched.begin(), d.phrases_matched.end());
  }

  std::vector<std::string> scoring = meaningful_tokens(query_tokens);
  // A query such as "to be" has only stop-words; falling back to them also keeps the division
  // below from having a zero divisor.
  if (scoring.empty()) scoring = query_tokens;

  const auto& generic = generic_tokens();
  std::size_t matched = 0;
  bool any_specific = false;
  for (const std::string& t : scoring) {
    if (matched_union.count(t) == 0) continue;
    ++matched;
    if (generic.count(t) == 0) any_specific = true;
  }
  const bool any_unmatched = matched < scoring.size();
  // Matches made only of generic person words ("man", "people") are weak evidence when
  // something more specific in the query went unmatched.
  const double effective = (matched > 0 && !any_specific && any_unmatched)
                               ? kGenericEvidenceWeight * static_cast<double>(matched)
                               : static_cast<double>(matched);
  const double coverage = effective / static_cast<double>(scoring.size());
  // The exponent punishes partial coverage: two of four terms give 0.5^1.5, about 0.354, and one
  // matched phrase lifts that to about 0.504. With three terms and only "man" matched, the halved
  // evidence gives (0.5/3)^1.5, about 0.068, instead of 0.192.
  const double boost = std::pow(coverage, kCoverageExponent) +
                       kPhraseBonus * static_cast<double>(phrase_union.size());
  return std::clamp(boost, 0.0, 1.0);
}

}  // namespace lumatrove::search
