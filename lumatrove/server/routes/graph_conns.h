// The three connections the event and relationship views read: the catalog, the face store and
// the collections store, each opened on its own so that one that cannot be opened only removes
// what is built on it.
#pragma once

#include <optional>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/server/catalog_handles.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/user_store_service.h"

namespace lumatrove::server {

// What was opened; each member is nothing when it could not be. Dropping the value closes them
// (the catalog reader goes back to its pool). Serves one thread.
struct GraphConns {
  std::optional<ReadHandle> catalog;
  std::optional<db::Connection> faces;  // nothing also when the store holds another catalog
  std::optional<collections::CollectionStore> collections;

  db::Connection* catalog_conn() { return catalog ? &catalog->conn() : nullptr; }
  db::Connection* faces_conn() { return faces ? &*faces : nullptr; }
  collections::CollectionStore* collections_store() {
    return collections ? &*collections : nullptr;
  }
};

// A catalog reader, the face store at its default path (made when missing) unless it records
// another catalog, and the collections store of `stores` when given (made when missing). A
// connection that cannot be opened is left out and logged in one line. Never throws; thread-safe.
GraphConns open_graph_conns(CatalogService& catalogs, UserStoreService* stores);

}  // namespace lumatrove::server
