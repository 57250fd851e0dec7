// The vision enrichment routes (capability and queue counts, waking the background enricher) and
// the read-only enrichment queue view.
#pragma once

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/vision_service.h"

namespace lumatrove::server {

// Listing cap of GET /enrichment/queue when no positive limit is asked for.
inline constexpr std::int64_t kDefaultEnrichQueueRows = 100;

// GET /enrichment/vision/status: the capability report with catalog facts and the vision queue
// counts, on a read-only connection.
Response serve_vision_enrichment_status(CatalogService& catalogs, VisionService& vision);
// POST /enrichment/vision/start: wakes the running background enricher for a missing-only pass.
Response handle_vision_enrichment_start(VisionService& vision);
// GET /enrichment/queue?enricher=&state=&limit=: one enricher's counts and optionally the files
// in one state, on a read-only connection.
Response serve_enrichment_queue(CatalogService& catalogs, const Request& request);

// GET /enrichment/vision/status and GET /enrichment/queue.
void add_enrichment_get_routes(Router& router, CatalogService& catalogs, VisionService& vision);
// POST /enrichment/vision/start.
void add_vision_enrichment_start_route(Router& router, VisionService& vision);

}  // namespace lumatrove::server
