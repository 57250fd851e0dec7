// Catalog reads of the reconstructed events.
#include "lumatrove/db/event_queries.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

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

// An integer column as int_or_none reads it: a real is cut to its whole part.
std::optional<std::int64_t> cursor_int(const RowCursor& row, int column) {
  if (const auto v = row.integer(column)) return v;
  if (const auto v = row.number(column)) return static_cast<std::int64_t>(*v);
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

// The place label of a row's two place columns.
std::string place_label_of(const RowCursor& row, int place_column, int location_column) {
  const auto place = row.text(place_column);
  const auto location = row.text(location_column);
  if (!place && !location) return "";
  return place_label_of_texts(place ? std::string(*place) : std::string(),
                              location ? std::string(*location) : std::string());
}

// The newest dated files in the statement's own order: the form that holds for any stored value,
// taken when a time or scan id is not a whole number.
std::vector<DatedFile> newest_dated_files_in_order(Connection& conn, std::int64_t limit) {
  std::vector<DatedFile> out;
  conn.for_each_cursor(
      "SELECT f.id AS id, COALESCE(f.modified_at, s.started_at) AS eff, f.drive_id AS drive_id,"
      " f.mime_type AS mime_type, f.duplicate_group_id AS duplicate_group_id,"
      " m.gps_lat AS gps_lat, m.gps_lon AS gps_lon, m.gps_location AS gps_location,"
      " m.location_place AS location_place"
      " FROM files f LEFT JOIN scans s ON s.id = f.scan_id"
      " LEFT JOIN file_metadata m ON m.file_id = f.id"
      " WHERE f.status != 'removed' AND COALESCE(f.modified_at, s.started_at) IS NOT NULL"
      " ORDER BY eff DESC, f.id DESC LIMIT ?",
      {limit}, [&](const RowCursor& row) {
        DatedFile file;
        file.file_id = cursor_int(row, 0).value_or(0);
        file.eff = cursor_int(row, 1).value_or(0);
        file.drive_id = cursor_int(row, 2);
        if (const auto mime = row.text(3)) file.mime_type = std::string(*mime);
        file.duplicate_group_id = cursor_int(row, 4);
        file.gps_lat = row.number(5);
        file.gps_lon = row.number(6);
        file.place_label = place_label_of(row, 8, 7);
        out.push_back(std::move(file));
      });
  std::reverse(out.begin(), out.end());
  return out;
}

bool older(const DatedFile& a, const DatedFile& b) {
  return a.eff != b.eff ? a.eff < b.eff : a.file_id < b.file_id;
}

}  // namespace

std::vector<DatedFile> newest_dated_files(Connection& conn, std::int64_t limit) {
  if (limit <= 0) return {};
  // One pass over the files in row order, with the scans' starts and the places read apart and
  // the order taken here: sorting the joined rows in the statement cost most of the events' time.
  std::unordered_map<std::int64_t, std::int64_t> starts;
  bool whole = true;
  conn.for_each_cursor("SELECT id, started_at FROM scans", {}, [&](const RowCursor& row) {
    if (row.is_null(1)) return;
    const auto id = row.integer(0);
    const auto start = row.integer(1);
    if (id && start) {
      starts.emplace(*id, *start);
    } else {
      whole = false;
    }
  });
  if (!whole) return newest_dated_files_in_order(conn, limit);
  const auto keep = static_cast<std::size_t>(limit);
  std::vector<DatedFile> out;
  // Past twice the limit the older files are let go, so memory stays near the limit.
  const auto trim = [&out, keep] {
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                     [](const DatedFile& a, const DatedFile& b) { return older(b, a); });
    out.resize(keep);
  };
  conn.for_each_cursor(
      "SELECT id, modified_at, scan_id, drive_id, mime_type, duplicate_group_id"
      " FROM files WHERE status != 'removed'",
      {}, [&](const RowCursor& row) {
        if (!whole) return;
        std::int64_t eff = 0;
        if (const auto modified = row.integer(1)) {
          eff = *modified;
        } else if (!row.is_null(1)) {
          whole = false;
          return;
        } else if (const auto scan = row.integer(2)) {
          const auto it = starts.find(*scan);
          if (it == starts.end()) return;
          eff = it->second;
        } else {
          if (!row.is_null(2)) whole = false;
          return;
        }
        DatedFile file;
        file.file_id = row.integer(0).value_or(0);
        file.eff = eff;
        file.drive_id = cursor_int(row, 3);
        if (const auto mime = row.text(4)) file.mime_type = std::string(*mime);
        file.duplicate_group_id = cursor_int(row, 5);
        out.push_back(std::move(file));
        if (out.size() >= 2 * keep && out.size() > keep) trim();
      });
  if (!whole) return newest_dated_files_in_order(conn, limit);
  if (out.size() > keep) trim();
  // Ordered through their keys, the rows moved once.
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::size_t>> order;
  order.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    order.push_back({{out[i].eff, out[i].file_id}, i});
  }
  if (!std::is_sorted(order.begin(), order.end())) {
    std::sort(order.begin(), order.end());
    std::vector<DatedFile> sorted;
    sorted.reserve(out.size());
    for (const auto& entry : order) sorted.push_back(std::move(out[entry.second]));
    out = std::move(sorted);
  }
  // The places, walked beside the files in id order.
  std::vector<std::pair<std::int64_t, std::size_t>> by_id;
  by_id.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) by_id.emplace_back(out[i].file_id, i);
  std::sort(by_id.begin(), by_id.end());
  if (by_id.empty()) return out;
  conn.for_each_cursor(
      "SELECT file_id, gps_lat, gps_lon, gps_location, location_place FROM file_metadata"
      " WHERE file_id BETWEEN ? AND ? ORDER BY file_id",
      {by_id.front().first, by_id.back().first}, [&, next = std::size_t{0}](const RowCursor& row) mutable {
        const auto id = row.integer(0);
        if (!id) return;
        while (next < by_id.size() && by_id[next].first < *id) ++next;
        if (next == by_id.size() || by_id[next].first != *id) return;
        DatedFile& file = out[by_id[next].second];
        file.gps_lat = row.number(1);
        file.gps_lon = row.number(2);
        file.place_label = place_label_of(row, 4, 3);
      });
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
