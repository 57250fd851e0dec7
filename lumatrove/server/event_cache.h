// The process-wide cache of reconstructed events: one reconstruction per catalog, kept while
// nothing it was built from has changed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "lumatrove/collections/collection_store_stamp.h"
#include "lumatrove/db/event_queries.h"
#include "lumatrove/events/reconstruction.h"
#include "lumatrove/people/face_store_stamp.h"
#include "lumatrove/server/routes/graph_conns.h"

namespace lumatrove::server {

// What a reconstruction was built from: the catalog's stamp, and the stamps of the face store
// and the collections store when they took part.
struct EventStamp {
  db::EventCatalogStamp catalog{};
  std::optional<people::FaceStoreStamp> faces;
  std::optional<collections::CollectionStoreStamp> collections;
  bool operator==(const EventStamp&) const = default;
};
// The stamp over what `conns` holds (the catalog must be there). Throws db::SqliteError.
EventStamp event_stamp(GraphConns& conns);

// What the file system shows of the catalog file and its write-ahead log: identity, size and
// modification time of both, and the log's header (its salts change whenever the log restarts).
// Every commit changes it, so while it holds still the catalog's contents have not changed;
// nothing when the catalog file cannot be read. Never throws.
using CatalogFileStamp = std::array<std::int64_t, 12>;
std::optional<CatalogFileStamp> catalog_file_stamp(const std::string& db_path);

// Reconstructions per (absolute catalog path, face store present, collections store present),
// each kept with its stamp. The lock guards only the map: reconstruction runs outside it, and a
// stored list is never changed, so requests share it freely. Thread-safe.
class EventCache {
 public:
  // The events over `conns`, whose catalog must be open: the stored list when its stamp still
  // matches, else reconstructed and stored. A catalog path that is empty, ":memory:" or absent,
  // or a stamp that cannot be read, reconstructs without storing. Throws what
  // events::reconstruct_events throws.
  std::shared_ptr<const events::Events> events(GraphConns& conns, const std::string& db_path);
  // How many reconstructions this cache has run (a seam for tests).
  std::int64_t reconstructions() const;

 private:
  using Key = std::tuple<std::string, bool, bool>;
  struct Entry {
    EventStamp stamp;
    // Taken before the stamp: while it still matches, the catalog's half of the stamp does too,
    // and its full-table sums need not run again.
    std::optional<CatalogFileStamp> file;
    std::shared_ptr<const events::Events> events;
  };
  std::shared_ptr<const events::Events> reconstruct(GraphConns& conns);

  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  std::int64_t reconstructions_ = 0;
};

// The one cache of this process.
EventCache& event_cache();

}  // namespace lumatrove::server
