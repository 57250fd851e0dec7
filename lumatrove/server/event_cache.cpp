// The cache of reconstructed events.
#include "lumatrove/server/event_cache.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// Reconstructs events from the catalog and the optional faces and collections stores, and reuses
// the result while change stamps say nothing moved. A request first compares a cheap stamp of the
// catalog's files; only if that differs does it query the catalog for its own stamp. Entries and
// the reconstruction count are shared under mu_, but stamping and reconstruction run outside the
// lock.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.server.event_cache");
  return logger;
}

// Identity, size and modification time of one file; -1s when it is absent.
void put_file_facts(const std::string& path, std::int64_t* out) {
  struct stat st {};
  // Any stat failure gives the -1s, so a log file appearing or vanishing changes the stamp.
  if (::stat(path.c_str(), &st) != 0) {
    for (int i = 0; i < 4; ++i) out[i] = -1;
    return;
  }
  out[0] = static_cast<std::int64_t>(st.st_ino);
  out[1] = static_cast<std::int64_t>(st.st_size);
  out[2] = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out[3] = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

}  // namespace

// Slots 0 to 3 describe the database, 4 to 7 its write-ahead log, 8 to 11 the log header. Only a
// missing database yields no stamp.
std::optional<CatalogFileStamp> catalog_file_stamp(const std::string& db_path) {
  CatalogFileStamp stamp{};
  put_file_facts(db_path, stamp.data());
  if (stamp[0] < 0) return std::nullopt;
  const std::string wal = db_path + "-wal";
  put_file_facts(wal, stamp.data() + 4);
  // The log header's checkpoint sequence and salts (bytes 12 to 27): a restarted log can grow
  // back to the same size within one clock tick, but never with the same salts.
  std::ifstream in(wal, std::ios::binary);
  char header[32] = {};
  // A missing or short log leaves slots 8 to 11 at zero.
  if (in && in.read(header, sizeof header)) {
    for (int i = 0; i < 4; ++i) {
      std::uint32_t word = 0;
      std::memcpy(&word, header + 12 + 4 * i, sizeof word);
      stamp[static_cast<std::size_t>(8 + i)] = word;
    }
  }
  return stamp;
}

EventStamp event_stamp(GraphConns& conns) {
  EventStamp stamp;
  stamp.catalog = db::event_catalog_stamp(*conns.catalog_conn());
  if (conns.faces) stamp.faces = people::face_store_stamp(*conns.faces);
  if (conns.collections) {
    stamp.collections = collections::collection_store_stamp(*conns.collections);
  }
  return stamp;
}

std::shared_ptr<const events::Events> EventCache::reconstruct(GraphConns& conns) {
  auto made = std::make_shared<const events::Events>(events::reconstruct_events(
      {conns.catalog_conn(), conns.faces_conn(), conns.collections_store()}));
  std::lock_guard lock(mu_);
  // Counted after the work, so a reconstruction that throws is not counted.
  ++reconstructions_;
  return made;
}

std::shared_ptr<const events::Events> EventCache::events(GraphConns& conns,
                                                         const std::string& db_path) {
  std::error_code ec;
  if (db_path.empty() || db_path == ":memory:" || !fs::exists(db_path, ec)) {
    return reconstruct(conns);
  }
  const fs::path absolute = fs::absolute(db_path, ec);
  // Normalizing lets ./a/../c.db and c.db share an entry; the flags separate results made with
  // different stores.
  const Key key{ec ? db_path : absolute.lexically_normal().string(), conns.faces.has_value(),
                conns.collections.has_value()};
  // Before any read: a commit after this point changes the file stamp, so the next request
  // takes the full stamp again.
  const std::optional<CatalogFileStamp> file = catalog_file_stamp(db_path);
  std::optional<Entry> known;
  {
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(key); it != entries_.end()) known = it->second;
  }
  EventStamp stamp;
  try {
    // The file stamp covers the catalog only, so the other stores are stamped every time.
    if (known && file && known->file == file) {
      stamp.catalog = known->stamp.catalog;
      if (conns.faces) stamp.faces = people::face_store_stamp(*conns.faces);
      if (conns.collections) {
        stamp.collections = collections::collection_store_stamp(*conns.collections);
      }
    } else {
      stamp = event_stamp(conns);
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "events: change stamp", "reconstructed, not cached",
                                logging::Level::DEBUG);
    return reconstruct(conns);
  }
  if (known && known->stamp == stamp) {
    if (known->file != file) {
      std::lock_guard lock(mu_);
      // Another thread may have replaced the entry since it was copied, so the file stamp is
      // refreshed only if the full stamp still matches.
      if (const auto it = entries_.find(key); it != entries_.end() && it->second.stamp == stamp) {
        it->second.file = file;
      }
    }
    return known->events;
  }
  // The stamp predates this work, so a change landing in between causes another rebuild, not a
  // stale hit. Concurrent misses may each rebuild; the last one stored stays.
  auto fresh = reconstruct(conns);
  std::lock_guard lock(mu_);
  entries_[key] = Entry{stamp, file, fresh};
  return fresh;
}

std::int64_t EventCache::reconstructions() const {
  std::lock_guard lock(mu_);
  return reconstructions_;
}

EventCache& event_cache() {
  static EventCache cache;
  return cache;
}

}  // namespace lumatrove::server
