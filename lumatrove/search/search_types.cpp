// Search records and their text forms.
#include "lumatrove/search/search_types.h"

#include <algorithm>

#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

// Supplies the computed parts of the search records: candidate budget, provider switches, fusion
// weights, and the text and JSON forms of a result. This fraction feeds both the terminal block
// and the debug JSON, so the two agree apart from rounding; three matched and one missing term
// give 0.75, and no terms at all give 0.0 instead of a division by zero. Providers are recognised
// by source name in two separate chains, one for switches and one for weights, so a name added to
// one must be considered for the other.
double TermMatchDetail::coverage_fraction() const {
  const std::size_t total = matched_terms.size() + missing_terms.size();
  if (total == 0) return 0.0;
  return static_cast<double>(matched_terms.size()) / static_cast<double>(total);
}

// Empty term and phrase lists get no line, but the coverage line is always written, ending in
// "(3/4 terms)" for three matched and one missing.
std::string TermMatchDetail::format_terminal() const {
  std::vector<std::string> lines;
  lines.push_back("  [" + provider + "] field=" + (match_field.empty() ? "?" : match_field));
  if (!matched_terms.empty()) lines.push_back("    matched : " + util::join(matched_terms, ", "));
  if (!missing_terms.empty()) lines.push_back("    missing : " + util::join(missing_terms, ", "));
  if (!phrases_matched.empty())
    lines.push_back("    phrases : " + util::join(phrases_matched, ", "));
  const std::size_t total = matched_terms.size() + missing_terms.size();
  lines.push_back("    coverage: " + util::format_percent(coverage_fraction()) + "  (" +
                  std::to_string(matched_terms.size()) + "/" + std::to_string(total) + " terms)");
  return util::join(lines, "\n");
}

std::int64_t SearchRequest::candidate_budget() const {
  // Saturating: a huge offset or limit must not overflow into a small or negative budget.
  const long double depth = static_cast<long double>(offset) + static_cast<long double>(limit);
  // Offset 40 and limit 20 give a depth of 60 and a budget of 240. The lower bound of 1 means that
  // even a zero or negative depth asks for four candidates.
  const long double budget = 4.0L * std::max<long double>(1.0L, depth);
  // Comparing before the cast keeps the converted value within the integer's range. A depth of
  // 1000 or more reaches the cap.
  if (budget >= static_cast<long double>(kMaxCandidateBudget)) return kMaxCandidateBudget;
  return static_cast<std::int64_t>(budget);
}

// An empty answer means that no switch exists, which is different from a switch that is off.
std::optional<bool> SearchRequest::provider_switch(std::string_view source_name) const {
  if (source_name == "filename") return enable_filename;
  if (source_name == "ocr") return enable_ocr;
  if (source_name == "gps") return enable_gps;
  if (source_name == "audio") return enable_audio;
  if (source_name == "vision") return enable_vision;
  if (source_name == "archive") return enable_archive;
  // The coverage boost is a field of the same shape ("enable_coverage_boost").
  if (source_name == "coverage_boost") return enable_coverage_boost;
  return std::nullopt;
}

bool SearchRequest::provider_enabled(std::string_view source_name) const {
  // A source without a switch counts as enabled.
  return provider_switch(source_name).value_or(true);
}

std::string SearchResult::explain_text() const {
  std::vector<std::string> lines;
  lines.push_back(filename);
  lines.push_back("Matched because:");
  for (const std::string& e : explanations) lines.push_back("  \u2713 " + e);
  // Without term details the boost line is left out too, even if the boost is not 1.0.
  if (!term_details.empty()) {
    lines.push_back("  Coverage boost: " + util::format_fixed(coverage_boost, 2));
    for (const TermMatchDetail& d : term_details) lines.push_back(d.format_terminal());
  }
  return util::join(lines, "\n");
}

// Snippet, MIME type and size are not part of this mapping.
Json SearchResult::to_debug_json() const {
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
    // Two of three terms appear as 0.667.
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
  // An unknown source weighs as much as the default for filename, above the other defaults.
  return 1.0;
}

// Leaves the lists and the field empty, so the coverage is 0.0 and the terminal block prints "?"
// for the field.
TermMatchDetail SearchProvider::term_match_detail(const std::string&, std::int64_t,
                                                  db::Connection&) {
  TermMatchDetail detail;
  detail.provider = name();
  return detail;
}

FileScores rank_to_score(const std::vector<std::int64_t>& ranks) {
  FileScores scores;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    // Ids 7, 9, 7 give 7 a score of 1/3 and 9 a score of 1/2, with 7 still listed first, so pass
    // distinct ids when the order must follow the scores.
    scores.insert_or_assign(ranks[i], 1.0 / static_cast<double>(i + 1));
  }
  return scores;
}

}  // namespace lumatrove::search
