// Catalog reads of the reconstructed events.
#include "lumatrove/db/event_queries.h"

#include <algorithm>
#include <cmath>

#include "lumatrove/db/place_label.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

namespace {

std::optional<std::int64_t> int_or_none(const Row& row, const char* key) {
  const Json& v = row[key];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  return std::nullopt;
}

std::optional<double> real_or_none(const Row& row, const char* key) {
  const Json& v = row[key];
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::optional<std::string> text_or_none(const Row& row, const char* key) {
  const Json& v = row[key];
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::int64_t int_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Sums of real columns: kept to micro-degrees, enough for a change to show.
  if (v.is_number()) return static_cast<std::int64_t>(std::llround(v.get<double>() * 1e6));
  return 0;
}

}  // namespace

std::vector<DatedFile> newest_dated_files(Connection& conn, std::int64_t limit) {
  std::vector<DatedFile> out;
  if (limit <= 0) return out;
  conn.for_each(
      "SELECT f.id AS id, COALESCE(f.modified_at, s.started_at) AS eff, f.drive_id AS drive_id,"
      " f.mime_type AS mime_type, f.path AS path, f.duplicate_group_id AS duplicate_group_id,"
      " m.gps_lat AS gps_lat, m.gps_lon AS gps_lon, m.gps_location AS gps_location,"
      " m.location_place AS location_place"
      " FROM files f LEFT JOIN scans s ON s.id = f.scan_id"
      " LEFT JOIN file_metadata m ON m.file_id = f.id"
      " WHERE f.status != 'removed' AND COALESCE(f.modified_at, s.started_at) IS NOT NULL"
      " ORDER BY eff DESC, f.id DESC LIMIT ?",
      {limit}, [&](const Row& row) {
        DatedFile file;
        file.file_id = int_or_none(row, "id").value_or(0);
        file.eff = int_or_none(row, "eff").value_or(0);
        file.drive_id = int_or_none(row, "drive_id");
        file.mime_type = text_or_none(row, "mime_type");
        file.path = text_or_none(row, "path").value_or("");
        file.duplicate_group_id = int_or_none(row, "duplicate_group_id");
        file.gps_lat = real_or_none(row, "gps_lat");
        file.gps_lon = real_or_none(row, "gps_lon");
        file.place_label = place_label(row["location_place"], row["gps_location"]);
        out.push_back(std::move(file));
      });
  std::reverse(out.begin(), out.end());
  return out;
}

std::map<std::int64_t, EventFileFacts> event_file_facts(Connection& conn,
                                                        const std::vector<std::int64_t>& file_ids) {
  std::vector<std::int64_t> ids = file_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::int64_t, EventFileFacts> out;
  for (std::size_t start = 0; start < ids.size(); start += EVENT_ID_CHUNK) {
    const std::size_t end = std::min(ids.size(), start + EVENT_ID_CHUNK);
    std::string sql =
        "SELECT f.id AS id, f.filename AS filename, f.path AS path, f.mime_type AS mime_type,"
        " COALESCE(f.modified_at, s.started_at) AS eff"
        " FROM files f LEFT JOIN scans s ON s.id = f.scan_id WHERE f.id IN (";
    Params params;
    params.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      params.emplace_back(ids[i]);
    }
    sql += ")";
    conn.for_each(sql, params, [&](const Row& row) {
      EventFileFacts facts;
      facts.filename = text_or_none(row, "filename").value_or("");
      facts.path = text_or_none(row, "path").value_or("");
      facts.mime_type = text_or_none(row, "mime_type");
      facts.eff = int_or_none(row, "eff");
      out.emplace(int_or_none(row, "id").value_or(0), std::move(facts));
    });
  }
  return out;
}

EventCatalogStamp event_catalog_stamp(Connection& conn) {
  // Weighted sums (each term below 2^32) catch a value moving between two rows, which plain
  // sums and counts would miss.
  const auto files = conn.query_one(
      "SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS top,"
      " COALESCE(SUM(COALESCE(modified_at, 0)), 0) AS mtimes,"
      " COALESCE(SUM((id % 65521) * (COALESCE(modified_at, 0) % 65521)), 0) AS weighted,"
      " COALESCE(SUM(scan_id), 0) AS scans, COALESCE(SUM(drive_id), 0) AS drives,"
      " COALESCE(SUM(COALESCE(duplicate_group_id, 0) * (id % 65521)), 0) AS groups,"
      " COALESCE(SUM(status = 'removed'), 0) AS removed,"
      " COALESCE(SUM(length(path) + length(COALESCE(mime_type, ''))), 0) AS texts"
      " FROM files");
  const auto scans = conn.query_one(
      "SELECT COUNT(*) AS n, COALESCE(SUM(started_at), 0) AS starts FROM scans");
  const auto meta = conn.query_one(
      "SELECT COUNT(*) AS n, TOTAL(gps_lat) + TOTAL(gps_lon) AS coords,"
      " COALESCE(SUM((file_id % 65521) * (length(COALESCE(gps_location, '')) + 1)), 0)"
      " + COALESCE(SUM((file_id % 65521) * length(COALESCE(location_place, ''))), 0) AS places"
      " FROM file_metadata");
  const auto groups = conn.query_one(
      "SELECT COUNT(*) AS n, COALESCE(MAX(updated_at), 0) AS newest FROM duplicate_groups");
  return {int_of((*files)["n"]),      int_of((*files)["top"]),    int_of((*files)["mtimes"]),
          int_of((*files)["weighted"]), int_of((*files)["scans"]), int_of((*files)["drives"]),
          int_of((*files)["groups"]), int_of((*files)["removed"]), int_of((*files)["texts"]),
          int_of((*scans)["n"]),      int_of((*scans)["starts"]), int_of((*meta)["n"]),
          int_of((*meta)["coords"]),  int_of((*meta)["places"]),  int_of((*groups)["n"]),
          int_of((*groups)["newest"])};
}

}  // namespace lumatrove::db
