// The search routes: GET /search (full text), GET /unified-search, and the read-only diagnostics
// GET /search/explain, /search/intent, /search/ranking-preview and /files/{id}/vision-debug.
#pragma once

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/user_store_service.h"
#include "lumatrove/server/services/vision_service.h"

namespace lumatrove::server {

// GET /search: parameters checked first (400), then the ranked full-text page or, for an empty
// text with a filter, the newest-first listing. Throws SearchFailed when the catalog or index
// read fails, which its row answers 500 in the page's shape.
// collection: terms resolve through `stores` when given, else they are searched as words.
Response serve_fulltext_search(CatalogService& srv, const Request& request,
                               UserStoreService* stores = nullptr);
// GET /unified-search; collection: terms resolve through `stores` when given. Throws
// SearchFailed as serve_fulltext_search does.
Response serve_unified_search(CatalogService& catalogs, VisionService& vision,
                              const Request& request, UserStoreService* stores = nullptr);
// GET /search/explain, /search/intent, /search/ranking-preview.
Response serve_search_explain(CatalogService& catalogs, VisionService& vision,
                              const Request& request);
Response serve_search_intent(const Request& request);
Response serve_ranking_preview(CatalogService& catalogs, VisionService& vision,
                               const Request& request);
// GET /files/{id}/vision-debug.
Response serve_vision_debug(CatalogService& catalogs, VisionService& vision,
                            const Request& request);

// Each adds its rows where the server's table calls it: /search; /files/{id}/vision-debug, which
// goes before /files/{id}; /unified-search with the three diagnostics.
void add_fulltext_search_route(Router& router, CatalogService& srv,
                               UserStoreService* stores = nullptr);
void add_vision_debug_route(Router& router, CatalogService& catalogs, VisionService& vision);
void add_unified_search_routes(Router& router, CatalogService& catalogs, VisionService& vision,
                               UserStoreService* stores = nullptr);

}  // namespace lumatrove::server
