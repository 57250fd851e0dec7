// The archive at a glance and by bucket: GET /overview, /overview/breakdown, /browse/facets,
// /browse/files and the chronological /browse/timeline[/year[/month[/day]]].
#pragma once

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/state.h"

namespace lumatrove::server {

Response serve_overview(CatalogService& srv);
Response serve_overview_breakdown(CatalogService& srv, const Request& request);
Response serve_browse_facets(CatalogService& srv, const Request& request);
Response serve_browse_files(CatalogService& srv, const Request& request);
// Every path that starts with "/browse/timeline".
Response dispatch_timeline_browse(CatalogService& srv, const Request& request);

// GET /overview and /overview/breakdown.
void add_overview_routes(Router& router, CatalogService& srv);
// GET /browse/facets, /browse/files and /browse/timeline with the paths below it.
void add_browse_routes(Router& router, CatalogService& srv);

}  // namespace lumatrove::server
