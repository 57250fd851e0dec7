// The connections of the event and relationship views.
#include "lumatrove/server/routes/graph_conns.h"

#include "lumatrove/people/face_store.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::server {

namespace {

// Opens the catalog reader, the face store and the collections store one after another, each in
// its own try block, so that a failure is logged and leaves only that member of GraphConns empty.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.server.graph_conns");
  return logger;
}

}  // namespace

GraphConns open_graph_conns(CatalogService& catalogs, UserStoreService* stores) {
  GraphConns out;
  try {
    out.catalog.emplace(catalogs.catalog()->reader());
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "graph views: the catalog", "views without it");
  }
  try {
    db::Connection faces = people::open_faces_db();
    // Another catalog's faces are never applied to this catalog's files.
    if (!people::belongs_to_other_catalog(faces,
                                          people::catalog_identity_of(catalogs.db_path()))) {
      // The connection is moved out only after the identity check, which needs it open. On a
      // mismatch it is dropped here and out.faces stays empty, without a log line.
      out.faces.emplace(std::move(faces));
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "graph views: the face store", "views without people");
  }
  // Null `stores` means the caller wants no collections, so nothing is logged.
  if (stores) {
    try {
      out.collections.emplace(stores->open_collections());
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "graph views: the collections store",
                                  "views without collections");
    }
  }
  return out;
}

}  // namespace lumatrove::server
