// Why one ranked result ranked where it did: per-provider contributions, summary and match
// profile, read from what the fusion engine computed and the files' stored text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/search/explain_source.h"
#include "lumatrove/search/search_types.h"
#include "lumatrove/util/json.h"

namespace lumatrove::search {

// A provider's category, score kind and label.
struct ProviderMeta {
  std::string category;
  std::string score_kind;
  std::string label;
};

// filename, ocr, gps, audio, archive, vision.
extern const std::vector<std::string> kProviderOrder;
// The meta of `provider`; category "other", kind "normalised" and the name as label for a
// provider outside kProviderOrder.
ProviderMeta provider_meta(std::string_view provider);
// The source-text key a provider matched against; empty for vision and unknown providers.
std::string provider_source(std::string_view provider);

inline constexpr const char* kNoProviderMatched = "No provider matched this file for the query.";
inline constexpr const char* kNoDiagnosticData = "No diagnostic data is available for this result.";

// The query tokens, unchanged and in order, split by how they occur in a text.
struct TermClasses {
  std::vector<std::string> exact;    // some occurrence stands as a whole word
  std::vector<std::string> partial;  // occurs only inside longer words
  std::vector<std::string> missing;
};

// Classifies each non-empty token against `text`, both lower-cased: a whole-word occurrence is
// one not touching an ASCII lower-case letter or digit on either side (underscores, punctuation
// and accented letters are boundaries). Pure.
TermClasses classify_terms(const std::vector<std::string>& tokens, std::string_view text);

// One provider's part in one result.
struct Contribution {
  std::string provider;
  std::string category;
  std::string label;
  double score = 0.0;  // the provider's normalised score
  double weight = 0.0;
  double weighted_score = 0.0;
  std::string score_kind;
  std::string match_field;
  // "exact", "partial", "mixed", "indexed", "none" or "semantic".
  std::string match_type;
  std::vector<std::string> matched_terms;
  std::vector<std::string> exact_terms;
  std::vector<std::string> partial_terms;
  std::vector<std::string> missing_terms;
  std::vector<std::string> phrases_matched;
  std::optional<std::string> snippet;
  std::optional<std::string> note;
  std::optional<std::int64_t> rank_position;
  std::vector<Json> field_breakdown;

  // The members in their fixed order, scores rounded to 4 places.
  Json to_json() const;
};

// The explanation of one result.
struct MatchExplanation {
  std::string query;
  std::optional<std::int64_t> file_id;
  std::string filename;
  std::string path;
  std::optional<std::int64_t> rank;  // 1-based
  bool in_results = true;
  bool available = true;
  double final_score = 0.0;
  double coverage_boost = 1.0;
  std::vector<std::string> matched_sources;
  std::vector<Contribution> contributions;
  std::vector<std::string> query_tokens;
  std::vector<std::string> query_phrases;
  std::string summary;
  std::optional<std::string> reason;
  std::string mime_type;
  // "none", "vector_only", "text_only", "filename_only", "location_only", "metadata_only" or
  // "mixed".
  std::string match_profile = "none";

  // Matched terms of the named providers' contributions, first seen, without repeats.
  std::vector<std::string> keyword_matches() const;   // filename, ocr, gps, audio, archive
  std::vector<std::string> semantic_matches() const;  // vision
  std::vector<std::string> ocr_matches() const;
  std::vector<std::string> filename_matches() const;
  std::vector<std::string> metadata_matches() const;  // audio, archive
  std::vector<std::string> location_matches() const;  // gps
  // The providers of the contributions, in order.
  std::vector<std::string> providers_participated() const;

  // The members in their fixed order ("score_pct" included).
  Json to_json() const;
};

// The explanation of `result` from its per-provider scores and term details and the file's
// source texts; `weights` absent means the standard weights. Pure.
MatchExplanation build_explanation(std::string_view query, const SearchResult& result,
                                   const MatchSources& field_texts,
                                   const std::optional<SearchWeights>& weights = std::nullopt,
                                   std::optional<std::int64_t> rank = std::nullopt);

// An explanation that is not available, with `reason` as summary and reason. Pure.
MatchExplanation unavailable_explanation(std::optional<std::string> query = std::nullopt,
                                         std::optional<std::int64_t> file_id = std::nullopt,
                                         std::string filename = {}, std::string path = {},
                                         std::string reason = kNoDiagnosticData,
                                         bool in_results = true);

}  // namespace lumatrove::search
