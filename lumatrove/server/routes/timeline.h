// The stored timeline-event routes under /timeline: list, one event, its files, rebuild the
// detected events, delete one.
#pragma once

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"

namespace lumatrove::server {

// GET /timeline: 200 {"events", "count"} (count: every stored event, whatever the filters).
Response serve_timeline_list(CatalogService& catalogs, const Request& request);
// GET /timeline/{id}: 200 {"event"}; 400 for an id that is not a whole number, 404 when absent.
Response serve_timeline_event_detail(CatalogService& catalogs, const Request& request);
// GET /timeline/{id}/files: 200 {"event_id", "files", "count"} (count: the stored file_count);
// 400 / 404 as the detail.
Response serve_timeline_event_files(CatalogService& catalogs, const Request& request);
// POST /timeline/rebuild: 200 {"events_created"}. Detects on a reader, then replaces the
// automatic events through the writer in one transaction.
Response handle_timeline_rebuild(CatalogService& catalogs);
// DELETE /timeline/{id}: 200 {"deleted": true}; 400 / 404 as the detail.
Response handle_timeline_event_delete(CatalogService& catalogs, const Request& request);

// The GET rows (/timeline, then files before the detail), the POST row and the DELETE row.
void add_timeline_get_routes(Router& router, CatalogService& catalogs);
void add_timeline_post_routes(Router& router, CatalogService& catalogs);
void add_timeline_delete_routes(Router& router, CatalogService& catalogs);

}  // namespace lumatrove::server
