// Search records, their text forms, and the token, coverage and rank-to-score routines.
#include "lumatrove/search/records.h"

#include <algorithm>
#include <cmath>

#include "lumatrove/search/query_intent.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

// Breaks queries into words and phrases, checks them against text, and turns the matches and rank
// positions into scores. _tokenize comes first, because the later steps compare exactly and expect
// its lower-case words; meaningful_tokens then drops stopwords and _extract_phrases pairs up what
// is left. _term_coverage and _phrases_present test those pieces against a text, and their kind of
// output, held in TermMatchDetail records, feeds _compute_coverage_boost. The remaining methods
// answer per-source switch and weight lookups, size the candidate pool, and render results as text
// or JSON.
const std::set<std::string, std::less<>> STOPWORDS = {"a",   "an",  "at",   "be",   "by",  "in",
                                                      "is",  "of",  "on",   "to",   "are", "for",
                                                      "the", "was", "been", "were", "with"};

namespace {

std::string percent(double fraction) {
  return util::format_fixed(fraction * 100.0, 0) + "%";
}

// A plain substring test without word boundaries, so "car" is also found in "scarf".
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// The share of terms found: two matched and one missing give 2 / 3. With no terms at all it
// returns 0 and so avoids dividing by zero.
double TermMatchDetail::coverage_fraction() const {
  const std::size_t total = matched_terms.size() + missing_terms.size();
  if (total == 0) return 0.0;
  return static_cast<double>(matched_terms.size()) / static_cast<double>(total);
}

// Empty lists get no line, but the coverage line is always written. Two of three terms print as
// 67% with (2/3 terms), and a record without terms as 0% with (0/0 terms).
std::string TermMatchDetail::format_terminal() const {
  std::vector<std::string> lines;
  lines.push_back("  [" + provider + "] field=" + (match_field.empty() ? "?" : match_field));
  if (!matched_terms.empty()) lines.push_back("    matched : " + util::join(matched_terms, ", "));
  if (!missing_terms.empty()) lines.push_back("    missing : " + util::join(missing_terms, ", "));
  if (!phrases_matched.empty())
    lines.push_back("    phrases : " + util::join(phrases_matched, ", "));
  const std::size_t total = matched_terms.size() + missing_terms.size();
  lines.push_back("    coverage: " + percent(coverage_fraction()) + "  (" +
                  std::to_string(matched_terms.size()) + "/" + std::to_string(total) + " terms)");
  return util::join(lines, "\n");
}

std::int64_t SearchRequest::candidate_budget() const {
  // Saturating: a huge offset or limit must not overflow into a small or negative budget.
  const long double depth = static_cast<long double>(offset) + static_cast<long double>(limit);
  // Four candidates per result down to the requested depth: offset 20 and limit 10 give 4 * 30 =
  // 120. The floor of 1 means a zero or negative depth still asks for 4. The cap is tested before
  // the cast, so the value converted to an integer stays in range.
  const long double budget = 4.0L * std::max<long double>(1.0L, depth);
  if (budget >= static_cast<long double>(_MAX_CANDIDATE_BUDGET)) return _MAX_CANDIDATE_BUDGET;
  return static_cast<std::int64_t>(budget);
}

std::optional<bool> SearchRequest::provider_switch(std::string_view source_name) const {
  if (source_name == "filename") return enable_filename;
  if (source_name == "ocr") return enable_ocr;
  if (source_name == "gps") return enable_gps;
  if (source_name == "audio") return enable_audio;
  if (source_name == "vision") return enable_vision;
  if (source_name == "archive") return enable_archive;
  // The coverage boost is a field of the same shape ("enable_coverage_boost").
  if (source_name == "coverage_boost") return enable_coverage_boost;
  // No value means there is no switch of that name, which differs from a switch that is off.
  return std::nullopt;
}

// A source without a value from provider_switch counts as enabled, so a new provider runs even
// before it has a switch of its own.
bool SearchRequest::provider_enabled(std::string_view source_name) const {
  return provider_switch(source_name).value_or(true);
}

std::string SearchResult::explain_text() const {
  std::vector<std::string> lines;
  lines.push_back(filename);
  lines.push_back("Matched because:");
  for (const std::string& e : explanations) lines.push_back("  \u2713 " + e);
  // The boost is shown only next to the term details that account for it.
  if (!term_details.empty()) {
    lines.push_back("  Coverage boost: " + util::format_fixed(coverage_boost, 2));
    for (const TermMatchDetail& d : term_details) lines.push_back(d.format_terminal());
  }
  return util::join(lines, "\n");
}

Json SearchResult::debug_dict() const {
  Json d = Json::object();
  d["file_id"] = file_id;
  d["filename"] = filename;
  d["path"] = path;
  d["score"] = score;
  d["coverage_boost"] = coverage_boost;
  d["matched_sources"] = matched_sources;
  Json scores = Json::object();
  for (const auto& [name, value] : per_provider_scores) scores[name] = value;
  d["per_provider_scores"] = scores;
  d["explanations"] = explanations;
  Json details = Json::array();
  for (const TermMatchDetail& t : term_details) {
    Json td = Json::object();
    td["provider"] = t.provider;
    td["match_field"] = t.match_field;
    td["matched_terms"] = t.matched_terms;
    td["missing_terms"] = t.missing_terms;
    td["phrases_matched"] = t.phrases_matched;
    // Only this derived fraction is rounded; the scores above go out at full precision.
    td["coverage"] = util::round_half_even(t.coverage_fraction(), 3);
    details.push_back(td);
  }
  d["term_details"] = details;
  return d;
}

double SearchWeights::weight_for(std::string_view source_name) const {
  if (source_name == "filename") return filename;
  if (source_name == "ocr") return ocr;
  if (source_name == "gps") return gps;
  if (source_name == "audio") return audio;
  if (source_name == "vision") return vision;
  if (source_name == "archive") return archive;
  // A source without its own weight gets 1.0, which leaves a score unchanged when multiplied.
  return 1.0;
}

// Ignores its arguments and fills in just the provider's name. With its term lists left empty,
// such a record adds nothing to the unions in _compute_coverage_boost.
TermMatchDetail SearchProvider::term_match_detail(const std::string&, std::int64_t,
                                                  db::Connection&) {
  TermMatchDetail detail;
  detail.provider = name();
  return detail;
}

std::vector<std::string> _tokenize(std::string_view query) {
  static const util::Regex kNonWord(R"(\W+)");
  std::vector<std::string> tokens;
  // A separator at either end of the query produces an empty piece, which is skipped. "Red-car,
  // 2020!" becomes red, car, 2020; an underscore is a word character and does not split.
  for (const std::string& piece : kNonWord.split(query)) {
    if (!piece.empty()) tokens.push_back(util::to_lower(piece));
  }
  return tokens;
}

// Keeps order and duplicates. The lookup is exact, so the tokens must already be lower-case or a
// stopword such as "The" slips through.
std::vector<std::string> meaningful_tokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const std::string& t : tokens) {
    if (STOPWORDS.count(t) == 0) out.push_back(t);
  }
  return out;
}

std::vector<std::string> _extract_phrases(std::string_view query) {
  const std::vector<std::string> words = meaningful_tokens(_tokenize(query));
  std::vector<std::string> phrases;
  // Pairs neighbours after stopwords are gone: "red sports car" gives "red sports" and "sports
  // car", and "dog on the beach" gives "dog beach". Writing the bound as i + 1 keeps an empty list
  // from wrapping around below zero.
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    phrases.push_back(words[i] + " " + words[i + 1]);
  return phrases;
}

const std::set<std::string, std::less<>>& _generic_tokens() {
  return PERSON_WORDS;
}

// Returns found tokens first and missing ones second, each in query order. Only the text is
// lower-cased here, so the tokens must arrive in lower case.
std::pair<std::vector<std::string>, std::vector<std::string>> _term_coverage(
    const std::vector<std::string>& query_tokens, std::string_view text) {
  const std::string lowered = util::to_lower(text);
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& token : query_tokens) {
    (contains(lowered, token) ? out.first : out.second).push_back(token);
  }
  return out;
}

std::vector<std::string> _phrases_present(const std::vector<std::string>& phrases,
                                          std::string_view text) {
  const std::string lowered = util::to_lower(text);
  std::vector<std::string> out;
  for (const std::string& phrase : phrases) {
    if (contains(lowered, phrase)) out.push_back(phrase);
  }
  return out;
}

// Scores by reciprocal position: ids 7, 3, 9 get 1, 0.5 and about 0.33. The input must be ordered
// best first, and an empty list gives no scores.
FileScores _rank_to_score(const std::vector<std::int64_t>& ranks) {
  FileScores scores;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    scores.insert_or_assign(ranks[i], 1.0 / static_cast<double>(i + 1));
  }
  return scores;
}

std::string _sanitize_fts(std::string_view query) {
  std::string out(query);
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

double _compute_coverage_boost(const std::vector<std::string>& query_tokens,
                               const std::vector<std::string>& /*query_phrases*/,
                               const std::vector<TermMatchDetail>& provider_details) {
  // The limit counts raw tokens, stopwords included. Short queries get 1.0, the same as the upper
  // clamp below, so they are not marked down for coverage.
  if (query_tokens.size() < MIN_TOKENS_FOR_COVERAGE) return 1.0;

  // Matches are pooled over all providers: a word found in the file name and another found by OCR
  // both count, and a word found twice counts once.
  std::set<std::string, std::less<>> matched_union;
  std::set<std::string, std::less<>> phrase_union;
  for (const TermMatchDetail& d : provider_details) {
    matched_union.insert(d.matched_terms.begin(), d.matched_terms.end());
    phrase_union.insert(d.phrases_matched.begin(), d.phrases_matched.end());
  }

  std::vector<std::string> scoring = meaningful_tokens(query_tokens);
  // A query made only of stopwords, such as "to be", falls back to all its tokens; otherwise the
  // division below would have a zero divisor.
  if (scoring.empty()) scoring = query_tokens;

  const auto& generic = _generic_tokens();
  std::size_t matched = 0;
  bool any_specific = false;
  // Walks the query's tokens rather than the matched set, so matched terms that are not in the
  // query add nothing. A repeated token counts each time, both here and in the divisor.
  for (const std::string& t : scoring) {
    if (matched_union.count(t) == 0) continue;
    ++matched;
    if (generic.count(t) == 0) any_specific = true;
  }
  const bool any_unmatched = matched < scoring.size();
  // Matches made only of generic person words ("man", "people") are weak evidence when
  // something more specific in the query went unmatched.
  const double effective = (matched > 0 && !any_specific && any_unmatched)
                               ? GENERIC_EVIDENCE_WEIGHT * static_cast<double>(matched)
                               : static_cast<double>(matched);
  // If only "man" matches out of three scored tokens, the result is GENERIC_EVIDENCE_WEIGHT / 3
  // instead of 1 / 3. One specific match is enough to restore full weight to all matches.
  const double coverage = effective / static_cast<double>(scoring.size());
  const double boost = std::pow(coverage, COVERAGE_EXPONENT) +
                       PHRASE_BONUS * static_cast<double>(phrase_union.size());
  // Phrase bonuses can lift partial coverage, but the clamp stops them from pushing the boost
  // above 1.0.
  return std::clamp(boost, 0.0, 1.0);
}

}  // namespace lumatrove::search
