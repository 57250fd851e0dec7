// GET /search/similar and the similar-image rows it shares with the unified search's browse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/search/similarity.h"
#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/vision_service.h"

namespace lumatrove::server {

inline constexpr std::int64_t kSimilarRouteMaxLimit = 100;
inline constexpr const char* kSimilarRouteNotIndexed =
    "This image hasn't been indexed for visual similarity yet. It will become searchable once "
    "background enrichment has generated its embedding.";
inline constexpr const char* kSimilarRouteNoneMatched =
    "No images matched at this similarity threshold. Try a broader match.";

// Each file's effective date (modification time, else its scan's start) as "YYYY-MM-DD" in UTC,
// or null when unknown or not a usable time. Falls back to the modification time alone when the
// scan join fails; an empty mapping when that fails too. Read only; never throws.
std::map<std::int64_t, Json> fetch_capture_dates(db::Connection& conn,
                                                 const std::vector<std::int64_t>& file_ids);

// One row per neighbour in the given order, whether or not the file has catalog facts:
// file_id, similarity, similarity_pct, relationship, relationship_label, filename, path,
// mime_type, size_bytes, thumbnail_url, capture_date, repo_display_name, repo_root_path,
// repo_location, repository_status. Read only; never throws.
std::vector<Row> enrich_similar_results(db::Connection& conn,
                                        const std::vector<search::SimilarNeighbor>& neighbors);

// The similarity provider the server's similar-image features use: the server's own, else the
// registry's default over the server's similar-image engine.
std::shared_ptr<search::SimilarityProvider> similarity_provider_of(const VisionService& vision);

// GET /search/similar: 400 for malformed seeds, 500 when the catalog cannot be opened or the
// neighbour search throws, else 200 with the rows.
Response serve_similar_images(CatalogService& catalogs, VisionService& vision,
                              const Request& request);

// Adds GET /search/similar (after /unified-search in the table).
void add_similar_routes(Router& router, CatalogService& catalogs, VisionService& vision);

}  // namespace lumatrove::server
