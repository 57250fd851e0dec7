// The modality-aware ranking preview and the ranking modes that may apply it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/search/ordered_map.h"
#include "lumatrove/search/query_intent.h"
#include "lumatrove/search/search_types.h"
#include "lumatrove/util/json.h"

namespace lumatrove::search {

inline constexpr const char* kClassic = "classic";
inline constexpr const char* kIntentAware = "intent_aware";
inline constexpr const char* kAuto = "auto";
inline constexpr const char* kDefaultRankingMode = kClassic;
// classic, intent_aware, auto.
extern const std::vector<std::string> kValidRankingModes;

extern const char* const kRankingPreviewNote;
extern const char* const kRankingModeNote;

// One result's place in the engine order and in the preview order.
struct PreviewEntry {
  std::int64_t file_id = 0;
  std::string filename;
  std::int64_t original_rank = 0;  // from 1
  double original_score = 0.0;
  std::string result_modality;
  std::string modality_hint;
  std::optional<bool> modality_match;
  double diagnostic_boost = 1.0;
  double preview_score = 0.0;
  std::int64_t preview_rank = 0;   // from 1; 0 until computed
  std::int64_t preview_delta = 0;  // original minus preview rank; positive moved up
  std::string adjustment_reason;

  // Members in field order (scores and boost to 4 places), then "experimental": true.
  Json to_json() const;
};

// The alternative order beside the engine's. Entries stay in engine order.
struct RankingPreview {
  std::string query;
  std::string modality_hint = "unknown";
  std::string confidence = "low";
  bool conservative = true;
  std::vector<PreviewEntry> entries;
  bool experimental = true;
  std::string note = kRankingPreviewNote;

  // File id -> entry (a repeated id keeps its last entry).
  OrderedMap<std::int64_t, PreviewEntry> by_file_id() const;
  // File ids by original rank.
  std::vector<std::int64_t> original_order() const;
  // File ids by preview rank.
  std::vector<std::int64_t> preview_order() const;
  // The payload; "entries" in preview order.
  Json to_json() const;
};

// How one result moved under a ranking mode.
struct RankingAdjustment {
  std::int64_t file_id = 0;
  std::string filename;
  std::int64_t original_rank = 0;
  std::int64_t adjusted_rank = 0;
  std::int64_t rank_delta = 0;  // original minus adjusted
  bool changed = false;
  std::string adjustment_reason;
  double diagnostic_boost = 1.0;
  std::string result_modality;
  std::string modality_hint;

  // Members in field order, the boost to 4 places.
  Json to_json() const;
};

// The results of one ranking mode, over copies of the caller's results (`R` is SearchResult or
// a result mapping with "file_id", "filename", "score" and "mime_type").
template <class R>
struct BasicRankingModeResult {
  std::string ranking_mode = kClassic;
  bool applied = false;
  std::string modality_hint;
  std::string confidence;
  bool conservative = true;
  std::vector<R> results;                      // in the mode's order
  std::vector<RankingAdjustment> adjustments;  // in the mode's order
  std::int64_t changed_count = 0;
  bool experimental = true;
  std::string note = kRankingModeNote;

  // File id -> adjustment (a repeated id keeps its last adjustment).
  OrderedMap<std::int64_t, RankingAdjustment> by_file_id() const;
  // The file ids of `results`, in order.
  std::vector<std::int64_t> result_order() const;
  // The payload without the result objects.
  Json to_json() const;
};

using RankingModeResult = BasicRankingModeResult<SearchResult>;
using RowRankingModeResult = BasicRankingModeResult<Row>;

// The preview over the engine's results (not changed). A mapping without a score counts 0,
// without a MIME type "unknown", without a file name "". Pure, never throws.
RankingPreview build_ranking_preview(std::string_view query,
                                     const std::vector<SearchResult>& results,
                                     const QueryIntent& intent);
RankingPreview build_ranking_preview(std::string_view query, const std::vector<Row>& results,
                                     const QueryIntent& intent);

// True when the value, trimmed and lower-cased, is one of the three modes.
bool is_valid_ranking_mode(std::optional<std::string_view> mode);
// The canonical mode: nothing or blank -> "classic"; a valid name in any case and spacing -> its
// lower-case form. Throws ValueError ("Unknown ranking_mode '...'. Valid modes: ...") otherwise.
std::string normalize_ranking_mode(std::optional<std::string_view> mode);
// As normalize_ranking_mode, but an invalid value gives "classic". Never throws.
std::string coerce_ranking_mode(std::optional<std::string_view> mode);

// Applies the (coerced) mode to copies of the results; the caller's list is not changed. The
// query is classified unless `intent` is given. Never throws for a bad mode.
RankingModeResult apply_ranking_mode(std::string_view query,
                                     const std::vector<SearchResult>& results,
                                     std::optional<std::string_view> mode,
                                     const std::optional<QueryIntent>& intent = std::nullopt);
RowRankingModeResult apply_ranking_mode(std::string_view query, const std::vector<Row>& results,
                                        std::optional<std::string_view> mode,
                                        const std::optional<QueryIntent>& intent = std::nullopt);

}  // namespace lumatrove::search
