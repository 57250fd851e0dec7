// The catalog reads behind timeline-event detection: active images by time, active files with
// their paths, active files with GPS positions, saved searches and their full-text hits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// A file with its modification time and drive.
struct TimedFile {
  std::int64_t id = 0;
  std::optional<std::int64_t> modified_at;
  std::optional<std::int64_t> drive_id;
};

// A file with its GPS position and its place label (db::place_label; "" when it has none).
struct GpsFile {
  std::int64_t id = 0;
  double lat = 0.0;
  double lon = 0.0;
  std::optional<std::int64_t> modified_at;
  std::optional<std::int64_t> drive_id;
  std::string place;
};

// A saved search's id, name and query.
struct SavedQuery {
  std::int64_t id = 0;
  std::string name;
  std::string query;
};

// The active image files (MIME type "image/...", not removed) that have a modification time,
// oldest first (then by id). Read only. Throws SqliteError.
std::vector<TimedFile> timed_active_images(Connection& conn);

// Calls `on_file` with every active file (not removed) and its path ("" when it has none), by id;
// the path lasts only for the call. Read only. Throws SqliteError.
void for_each_active_file_path(
    Connection& conn, const std::function<void(const TimedFile&, std::string_view)>& on_file);

// The active files whose metadata holds both a GPS latitude and longitude, by modification time
// with undated files first (then by id). Read only. Throws SqliteError.
std::vector<GpsFile> active_gps_files(Connection& conn);

// Every saved search by id; nothing when the catalog has no saved-search table. Read only.
// Throws SqliteError.
std::optional<std::vector<SavedQuery>> saved_queries(Connection& conn);

// The active files whose full-text row matches `expression` (passed to the engine as it is), at
// most `limit` rows in no particular order; nothing when the full-text engine rejects the
// expression. Read only. Throws SqliteError for every other failure.
std::optional<std::vector<TimedFile>> fts_matching_files(Connection& conn,
                                                         const std::string& expression,
                                                         std::int64_t limit);

}  // namespace lumatrove::db
