// The saved-search routes under /saved-searches: list, create, delete, run through the fusion
// engine, and export the full-text hits as CSV or text. Their answers still call a saved search
// a "collection" in some member names; that is unrelated to the collections store.
#pragma once

#include <cstdint>
#include <string>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/user_store_service.h"
#include "lumatrove/server/services/vision_service.h"

namespace lumatrove::server {

// The provider switches of a stored row over their defaults (vision off, the others on), in
// switch order: filename, ocr, gps, audio, vision, archive.
Json saved_search_switches(const Json& stored);

// GET /saved-searches: 200 {"collections", "count"}.
Response serve_saved_search_list(CatalogService& catalogs);
// POST /saved-searches: 201 {"id", "name", "query"}; 400 for a bad body or a missing name/query.
Response handle_saved_search_create(CatalogService& catalogs, const Request& request);
// DELETE /saved-searches/{id}: 200 {"deleted", "name"}; 400 bad id, 404 absent, 500 when the
// delete removed nothing.
Response handle_saved_search_delete(CatalogService& catalogs, const Request& request);
// GET /saved-searches/{id}/results: the fused search of the stored query, recorded as a run. Its
// query-language terms restrict the results as they restrict the export (collection: terms only
// with `stores`).
Response serve_saved_search_run(CatalogService& catalogs, const VisionService& vision,
                                const Request& request, UserStoreService* stores = nullptr);
// GET /saved-searches/{id}/export: the full-text hits as a download, the query's terms taken out
// and resolved first, recorded as a run with the number of rows the query returned.
Response serve_saved_search_export(CatalogService& catalogs, const Request& request,
                                   UserStoreService* stores = nullptr);

// The GET rows (results, export, then 404 for anything else under /saved-searches/), and the
// POST and DELETE rows.
void add_saved_search_get_routes(Router& router, CatalogService& catalogs, VisionService& vision,
                                 UserStoreService* stores = nullptr);
void add_saved_search_post_routes(Router& router, CatalogService& catalogs);
void add_saved_search_delete_routes(Router& router, CatalogService& catalogs);

}  // namespace lumatrove::server
