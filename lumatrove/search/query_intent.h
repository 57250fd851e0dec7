// The query-intent classifier: word-table signals, a result-modality hint and its confidence.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/search/ordered_map.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::search {

using WordSet = std::set<std::string, std::less<>>;

// Word tables (lower-case words). PERSON_WORDS is also the fusion engine's set of generic words.
extern const WordSet kColors;
extern const WordSet kPersonWords;
extern const WordSet kActionWords;
extern const WordSet kClothingWords;
extern const WordSet kObjectWords;
extern const WordSet kSpatialWords;
extern const WordSet kSceneWords;
extern const WordSet kDocWords;
extern const WordSet kTextContentWords;
extern const WordSet kImageMedia;
extern const WordSet kVideoMedia;
extern const WordSet kAudioMedia;
extern const WordSet kMonths;
extern const WordSet kDateWords;
extern const WordSet kPlaceWords;
// Listed for completeness; it has no effect on any score or vote.
extern const WordSet kLocationPreps;

// Extension without its dot -> "documents", "images", "videos" or "audio".
extern const std::map<std::string, std::string, std::less<>> kFiletypeModality;

// The ten signal names, in their fixed order.
extern const std::vector<std::string> kIntentSignals;

// What kind of search a query looks like. Plain value.
struct QueryIntent {
  std::string query;
  std::string normalized_query;
  OrderedMap<std::string, double> signals;      // the ten signals, rounded to 3 places
  OrderedMap<std::string, std::string> levels;  // "absent", "low", "medium" or "high"
  OrderedMap<std::string, std::vector<std::string>> matched_terms;  // categories with hits only
  std::string modality_hint = "unknown";
  OrderedMap<std::string, double> modality_votes;  // images, videos, documents, audio
  std::string confidence = "low";
  std::vector<std::string> explanations;

  // Signals scoring above zero, highest first (ties in signal order), at most `top` of them.
  std::vector<std::pair<std::string, double>> strongest_signals(std::size_t top = 3) const;
  // The JSON form, members in the fixed order, with "strongest_signals" (top 3) last.
  Json to_json() const;
};

// The classification of `query` (empty for an absent query). Pure, deterministic, never throws.
QueryIntent classify_intent(std::string_view query);

// "images", "videos", "audio", "documents" or "unknown" for a MIME type (absent counts as empty).
std::string result_modality(std::optional<std::string_view> mime_type);

// Whether a result's modality equals the hint; nothing when the hint is "unknown", "mixed" or
// empty, or when the result modality is "unknown".
std::optional<bool> modality_matches(std::string_view query_modality,
                                     std::optional<std::string_view> result_mime);

}  // namespace lumatrove::search
