// The collection routes under /collections: the sidebar, create, read, update, member edits,
// delete, the run of a collection as a result page, and the export of one or every definition.
//
// The collections store belongs to the user and outlives a catalog switch: member rows and filter
// ids recorded under another catalog are never applied to this one's files, and the answers say
// so ("other_catalog_members" of a collection, "other_catalog" of a run).
#pragma once

#include "lumatrove/collection_resolution/resolve.h"
#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/user_store_service.h"

namespace lumatrove::server {

// The resolvers a dynamic collection's date and person terms use: the date resolver over
// `catalog` (which must outlive them), and the person resolver of an unreadable face store.
collection_resolution::Resolvers collection_resolvers(db::Connection& catalog);

Response serve_collections_list(UserStoreService& stores);
Response handle_collection_create(UserStoreService& stores, CatalogService& catalogs,
                                  const Request& request);
Response serve_collection_detail(UserStoreService& stores, const Request& request);
Response handle_collection_update(UserStoreService& stores, const Request& request);
Response handle_collection_members(UserStoreService& stores, CatalogService& catalogs,
                                   const Request& request);
Response handle_collection_delete(UserStoreService& stores, const Request& request);
Response serve_collection_run(UserStoreService& stores, CatalogService& catalogs,
                              const Request& request);
Response serve_collection_export(UserStoreService& stores, const Request& request);
Response serve_collections_export_all(UserStoreService& stores);

// The GET rows (list, export of all, run, one export, detail), the POST rows (create, members,
// update) and the DELETE row, each family in matching order.
void add_collection_get_routes(Router& router, UserStoreService& stores, CatalogService& catalogs);
void add_collection_post_routes(Router& router, UserStoreService& stores,
                                CatalogService& catalogs);
void add_collection_delete_routes(Router& router, UserStoreService& stores);

}  // namespace lumatrove::server
