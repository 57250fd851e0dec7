// The reconstructed-event routes under /events: the list, the month grouping, one event, its
// files, its related events, and a static collection made from an event's files.
#pragma once

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/user_store_service.h"

namespace lumatrove::server {

inline constexpr const char* kCatalogUnavailable = "Catalog unavailable.";
inline constexpr const char* kCollectionsUnavailable = "Collections database unavailable.";
inline constexpr const char* kEventNotFound = "Event not found.";

// Each reads the events of the current catalog through the process's event cache; they throw
// HttpError for their 400, 404 and 409 answers and let any other failure reach the router (500
// with its text).
Response serve_events_list(CatalogService& catalogs, UserStoreService& stores,
                           const Request& request);
Response serve_events_timeline(CatalogService& catalogs, UserStoreService& stores,
                               const Request& request);
Response serve_event_detail(CatalogService& catalogs, UserStoreService& stores,
                            const Request& request);
Response serve_event_files(CatalogService& catalogs, UserStoreService& stores,
                           const Request& request);
Response serve_event_related(CatalogService& catalogs, UserStoreService& stores,
                             const Request& request);
// Writes the collections store (commits); the catalog is only read.
Response handle_event_create_collection(CatalogService& catalogs, UserStoreService& stores,
                                        const Request& request);

// The GET rows (timeline before the id routes) and the POST row.
void add_event_get_routes(Router& router, CatalogService& catalogs, UserStoreService& stores);
void add_event_post_routes(Router& router, CatalogService& catalogs, UserStoreService& stores);

}  // namespace lumatrove::server
