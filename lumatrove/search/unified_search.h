// The unified search as one typed pass: the engine ranks the free text, the page's catalog rows
// are read once, and the result policies annotate, order, explain, filter, merge, gate and count
// typed rows in a fixed order. JSON is made by the caller from the page it returns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/db/result_page_rows.h"
#include "lumatrove/search/facet_state.h"
#include "lumatrove/search/fusion.h"
#include "lumatrove/search/ranking.h"
#include "lumatrove/search/search_types.h"
#include "lumatrove/search/vision_status.h"
#include "lumatrove/search/why.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {
class Connection;
}

namespace lumatrove::search {

// The engine providers in the order the diagnostics rows list their scores.
extern const std::vector<std::string> kUnifiedProviderOrder;

// "/thumbnail/<id>" for a MIME type beginning "image/", "audio/" or "video/", or one that is
// "application/pdf" once trimmed and lower-cased; nothing otherwise (also without a type).
std::optional<std::string> thumbnail_address(std::int64_t file_id,
                                             const std::optional<std::string>& mime_type);
// "ONLINE" 0, "OFFLINE" 1, "MISSING" 2; anything else, nothing included, 3.
int availability_order(const std::optional<std::string>& status);

// What one unified search asks for, its parameters already read and its query terms resolved.
struct UnifiedSearchQuery {
  SearchRequest request;  // the free text (terms taken out), page and provider switches
  std::string raw_query;  // the text as the user typed it, terms included
  bool diagnostics = false;
  std::string ranking_mode = kClassic;
  std::string category = "all";  // the photo-first selector, normalised
  bool include_png = false;
  bool include_design = false;
  bool include_internal = false;
  bool include_other = false;
  bool hide_weak_visual = true;
  std::vector<std::string> include_types;  // normalised facet types
  std::vector<std::string> exclude_types;
  // The files the page may show, ascending: the within_ids parameter narrowed by every query
  // term that resolved; nothing for no restriction, empty for none at all.
  std::optional<std::vector<std::int64_t>> within_ids;
  std::optional<std::string> scope;
  // The filter terms as the term step parsed them, for the explanations.
  QueryFilters term_filters;
  // The similar-image context of the request ("seed_ids", "sim_by_id"), or null.
  Json similar_ctx;
};

// The preview state of a result's file, shown when the state is not empty.
using ResultPreviewStatus = db::ResultPreviewStatus;
// {"engine", "engine_version", "error_category", "error_message", "attempted_at", "retry_count",
// "state"}.
Json to_json(const ResultPreviewStatus& status);

// One result row of the page.
struct UnifiedRow {
  std::int64_t file_id = 0;
  std::string filename;
  std::string path;
  double score = 0.0;  // rounded to 4 places
  std::vector<std::string> matched_sources;
  std::vector<std::string> explanations;
  std::optional<std::string> mime_type;
  std::int64_t size_bytes = 0;
  bool has_preview = false;
  std::optional<ResultPreviewStatus> preview_status;
  // The drive's names; nothing without a drive row.
  std::optional<std::string> repo_display_name;
  std::optional<std::string> repo_root_path;
  std::optional<std::string> repo_location;
  std::string repository_status = "MISSING";
  // Normal rows only.
  std::optional<RankingAdjustment> ranking_adjustment;
  std::optional<double> raw_similarity;
  std::optional<LocationExpansion> location_cluster;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> duration_secs;
  std::optional<std::int64_t> page_count;
  // Diagnostics rows only: every engine provider's own score, 0.0 when it gave none.
  std::optional<SourceScores> per_provider_scores;
  // The annotations.
  std::optional<std::string> content_class;
  std::vector<std::string> match_context;
  std::string media_category;
  std::string result_category;
  bool is_internal_resource = false;
  std::optional<std::string> apple_photos_kind;
  std::string result_group;
  std::string display_filename;
  WhyPayload why;

  // The row as the unified route answers it: the normal or the diagnostics members, then the
  // annotations and "why", in the route's member order.
  Json to_json(bool diagnostics) const;
};

// Rows counted after each stage of the pass.
struct UnifiedPipeline {
  std::int64_t engine_results = 0;
  std::int64_t after_type_filter = 0;
  std::int64_t after_dedupe = 0;
  std::int64_t after_weak_filter = 0;
  std::int64_t final_rows = 0;
  std::int64_t final_visual_candidates = 0;
};

// The answer of one pass.
struct UnifiedPage {
  std::vector<UnifiedRow> rows;
  std::optional<std::int64_t> total_matched;  // nothing in diagnostics mode
  double elapsed_ms = 0.0;                    // the engine and the ranking mode
  std::int64_t ranking_changed_count = 0;
  std::int64_t deduped_count = 0;
  FacetExplanation facets;
  // Display group -> rows of the page after the gate, every group present, "Internal" last.
  std::vector<std::pair<std::string, std::int64_t>> category_counts;
  std::int64_t photo_first_suppressed = 0;
  bool weak_gate_enabled = false;
  std::optional<double> top_raw_similarity;
  std::int64_t weak_suppressed = 0;
  VisionRunStatus vision_status;  // the vision side of the engine's run
  UnifiedPipeline pipeline;
};

// Runs one unified search on `conn` with `engine` (fresh for the request: it keeps facts of its
// last run). Reads the page's catalog rows once, in batches, for the engine's page, the facts,
// the content classes and the explanations. Read only. Throws what the engine or the catalog read
// throws; the explanations never throw (a row without them gets the empty payload).
UnifiedPage run_unified_search(db::Connection& conn, SearchFusionEngine& engine,
                               const UnifiedSearchQuery& query);

}  // namespace lumatrove::search
