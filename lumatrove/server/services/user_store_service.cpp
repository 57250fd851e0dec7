/*
 * Opens the user's collections and feedback stores on behalf of the catalog being served. Both
 * file paths are settled at construction, from the arguments or the defaults; only the catalog
 * identity changes, when retarget() replaces it. Each opening reads that identity afresh through
 * catalog(), so the first one after a switch carries the new one.
 */
#include "lumatrove/server/services/user_store_service.h"

#include <system_error>

#include "lumatrove/term_resolution/term_resolver.h"

namespace lumatrove::server {

namespace fs = std::filesystem;

std::string catalog_identity(const std::string& path) {
  return term_resolution::collections_catalog_identity(path);
}

UserStoreService::UserStoreService(const std::string& catalog_path,
                                   std::optional<fs::path> collections_db,
                                   std::optional<fs::path> feedback_db)
    : collections_db_(collections_db ? *collections_db
                                     : fs::path(collections::resolve_collections_db_path())),
      feedback_db_(feedback_db ? *feedback_db : fs::path(feedback::resolve_feedback_db_path())),
      catalog_(catalog_identity(catalog_path)) {}

std::string UserStoreService::catalog() const {
  std::lock_guard lock(mu_);
  return catalog_;
}

void UserStoreService::retarget(const std::string& path) {
  // Worked out before the lock is taken, so callers of catalog() do not wait while the path is
  // resolved.
  std::string identity = catalog_identity(path);
  std::lock_guard lock(mu_);
  catalog_ = std::move(identity);
}

collections::CollectionStore UserStoreService::open_collections() const {
  return collections::open_collections_db(collections_db_, catalog());
}

feedback::FeedbackStore UserStoreService::open_feedback() const {
  return feedback::open_feedback_db(feedback_db_, catalog());
}

}  // namespace lumatrove::server
