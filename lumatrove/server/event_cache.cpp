// The cache of reconstructed events.
#include "lumatrove/server/event_cache.h"

#include <filesystem>

#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.server.event_cache");
  return logger;
}

}  // namespace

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
  ++reconstructions_;
  return made;
}

std::shared_ptr<const events::Events> EventCache::events(GraphConns& conns,
                                                         const std::string& db_path) {
  std::error_code ec;
  if (db_path.empty() || db_path == ":memory:" || !fs::exists(db_path, ec)) {
    return reconstruct(conns);
  }
  EventStamp stamp;
  try {
    stamp = event_stamp(conns);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "events: change stamp", "reconstructed, not cached",
                                logging::Level::DEBUG);
    return reconstruct(conns);
  }
  const fs::path absolute = fs::absolute(db_path, ec);
  const Key key{ec ? db_path : absolute.lexically_normal().string(), conns.faces.has_value(),
                conns.collections.has_value()};
  {
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(key); it != entries_.end() && it->second.stamp == stamp) {
      return it->second.events;
    }
  }
  auto fresh = reconstruct(conns);
  std::lock_guard lock(mu_);
  entries_[key] = Entry{stamp, fresh};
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
