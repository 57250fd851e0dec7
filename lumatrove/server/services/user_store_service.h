// The user's own stores beside the catalog: the collections and the relevance feedback. They live
// in the home folder and outlive a catalog switch, so every opening carries the identity of the
// catalog the server serves now; the stores then keep rows of other catalogs apart.
//
// A service of the server (see catalog_service.h for the form they share): the store paths are
// fixed at construction; the catalog identity sits behind its own mutex. Each route opens its own
// store connection through it and closes it by dropping the store.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/feedback/feedback_store.h"

namespace lumatrove::server {

// The identity the stores record for the catalog at `path`: its absolute, normalised path
// (symbolic links resolved as far as they exist). Never throws (falls back to the path as given).
std::string catalog_identity(const std::string& path);

class UserStoreService {
 public:
  // `catalog_path`: the catalog served now. A store path left out takes the store's default in
  // the home folder.
  explicit UserStoreService(const std::string& catalog_path,
                            std::optional<std::filesystem::path> collections_db = std::nullopt,
                            std::optional<std::filesystem::path> feedback_db = std::nullopt);
  UserStoreService(const UserStoreService&) = delete;
  UserStoreService& operator=(const UserStoreService&) = delete;

  // The identity of the catalog served now. Never throws; thread-safe.
  std::string catalog() const;
  // Follows a catalog switch: later openings carry the identity of the catalog at `path`.
  // Never throws; thread-safe.
  void retarget(const std::string& path);

  // A new connection to the collections store (made with its tables and the built-in Favorites
  // row when missing) for the current catalog. Throws db::SqliteError when the file cannot be
  // opened or is not a database, std::filesystem::filesystem_error when its folder cannot be made.
  // Thread-safe; the store itself serves one thread.
  collections::CollectionStore open_collections() const;
  // The same for the relevance feedback store.
  feedback::FeedbackStore open_feedback() const;

 private:
  const std::filesystem::path collections_db_;
  const std::filesystem::path feedback_db_;

  mutable std::mutex mu_;
  std::string catalog_;
};

}  // namespace lumatrove::server
