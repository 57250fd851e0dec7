// Catalog reads for timeline-event detection.
#include "lumatrove/db/timeline_sources.h"

#include "lumatrove/db/fts_queries.h"

#include <nlohmann/json.hpp>

#include "lumatrove/db/place_label.h"
#include "lumatrove/db/saved_searches.h"

namespace lumatrove::db {

namespace {

std::optional<std::int64_t> int_or_null(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  return std::nullopt;
}

std::string text_or_empty(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

TimedFile timed_file(const Row& row) {
  return {row["id"].get<std::int64_t>(), int_or_null(row["modified_at"]),
          int_or_null(row["drive_id"])};
}

}  // namespace

std::vector<TimedFile> timed_active_images(Connection& conn) {
  std::vector<TimedFile> out;
  conn.for_each(
      "SELECT id, modified_at, drive_id FROM files WHERE mime_type LIKE 'image/%' "
      "AND status != 'removed' AND modified_at IS NOT NULL ORDER BY modified_at, id",
      {}, [&out](const Row& row) { out.push_back(timed_file(row)); });
  return out;
}

std::vector<PathFile> active_files_with_paths(Connection& conn) {
  std::vector<PathFile> out;
  conn.for_each(
      "SELECT id, path, modified_at, drive_id FROM files WHERE status != 'removed' ORDER BY id", {},
      [&out](const Row& row) {
        out.push_back({row["id"].get<std::int64_t>(), text_or_empty(row["path"]),
                       int_or_null(row["modified_at"]), int_or_null(row["drive_id"])});
      });
  return out;
}

std::vector<GpsFile> active_gps_files(Connection& conn) {
  std::vector<GpsFile> out;
  conn.for_each(
      "SELECT f.id AS id, m.gps_lat AS gps_lat, m.gps_lon AS gps_lon, f.modified_at AS "
      "modified_at, f.drive_id AS drive_id, m.location_place AS location_place, "
      "m.gps_location AS gps_location FROM files f JOIN file_metadata m ON m.file_id = f.id "
      "WHERE f.status != 'removed' AND m.gps_lat IS NOT NULL AND m.gps_lon IS NOT NULL "
      "ORDER BY f.modified_at, f.id",
      {}, [&out](const Row& row) {
        if (!row["gps_lat"].is_number() || !row["gps_lon"].is_number()) return;
        out.push_back({row["id"].get<std::int64_t>(), row["gps_lat"].get<double>(),
                       row["gps_lon"].get<double>(), int_or_null(row["modified_at"]),
                       int_or_null(row["drive_id"]),
                       place_label(row["location_place"], row["gps_location"])});
      });
  return out;
}

std::optional<std::vector<SavedQuery>> saved_queries(Connection& conn) {
  if (!conn.query_one(
          "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'saved_searches'")) {
    return std::nullopt;
  }
  std::vector<SavedQuery> out;
  conn.for_each("SELECT id, name, query FROM saved_searches ORDER BY id", {},
                [&out](const Row& row) {
                  out.push_back({row["id"].get<std::int64_t>(), text_or_empty(row["name"]),
                                 text_or_empty(row["query"])});
                });
  return out;
}

std::optional<std::vector<TimedFile>> fts_matching_files(Connection& conn,
                                                         const std::string& expression,
                                                         std::int64_t limit) {
  std::vector<TimedFile> out;
  try {
    conn.for_each(
        std::string("SELECT f.id AS id, f.modified_at AS modified_at, f.drive_id AS drive_id "
                    "FROM fts_index JOIN files f ON f.id = fts_index.") +
            fts_file_id_column(conn) + " WHERE fts_index MATCH ? AND f.status != 'removed' LIMIT ?",
        {expression, limit}, [&out](const Row& row) { out.push_back(timed_file(row)); });
  } catch (const SqliteError& e) {
    if (is_fts_query_error(e, expression)) return std::nullopt;
    throw;
  }
  return out;
}

}  // namespace lumatrove::db
