// Catalog reads for timeline-event detection.
#include "lumatrove/db/timeline_sources.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/place_label.h"
#include "lumatrove/db/saved_searches.h"

namespace lumatrove::db {

namespace {

// An INTEGER as it is, a REAL cut to an integer; nothing for any other value.
std::optional<std::int64_t> int_or_null(const RowCursor& row, int column) {
  if (row.is_integer(column)) return row.integer(column);
  if (row.is_real(column)) return static_cast<std::int64_t>(*row.number(column));
  return std::nullopt;
}

// Numbers and nulls both become an empty string; nothing is converted to text.
std::string text_or_empty(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Builds an owned string from the cursor's view, so the result does not depend on the current row.
std::string text_or_empty(const RowCursor& row, int column) {
  return std::string(row.text(column).value_or(std::string_view()));
}

// Columns: id, modified_at, drive_id.
TimedFile timed_file(const RowCursor& row) {
  // Columns are read by position, so every query using this must select these three first and in
  // this order; further columns may follow.
  return {row.integer(0).value_or(0), int_or_null(row, 1), int_or_null(row, 2)};
}

}  // namespace

std::vector<TimedFile> timed_active_images(Connection& conn) {
  // Sorted here: the index of dated files gives time order, but not ids within one time, and a
  // sort of narrow records costs less than SQLite's sorter. Times compare as SQLite compares
  // them (a REAL time by its value, not by the integer it is cut to).
  struct Dated {
    // Holds the time already cut to an integer, which is why the sort needs the two fields below.
    TimedFile file;
    bool is_integer = true;
    double real = 0.0;
  };
  std::vector<Dated> dated;
  conn.for_each_cursor(
      "SELECT id, modified_at, drive_id FROM files WHERE mime_type LIKE 'image/%' "
      "AND status != 'removed' AND modified_at IS NOT NULL",
      {}, [&dated](const RowCursor& row) {
        // For a stored time of 10.7 the file carries 10 while `real` keeps 10.7, so it still sorts
        // after an integer 10.
        dated.push_back({timed_file(row), row.is_integer(1), row.number(1).value_or(0.0)});
      });
  // Two integer times compare exactly as integers, since a double cannot hold every large 64-bit
  // value. If either is not an integer, both compare as doubles. The id settles ties, because
  // std::sort does not keep the order of equal elements.
  std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
    if (a.is_integer && b.is_integer) {
      if (a.file.modified_at != b.file.modified_at) return a.file.modified_at < b.file.modified_at;
    } else if (a.real != b.real) {
      return a.real < b.real;
    }
    return a.file.id < b.file.id;
  });
  std::vector<TimedFile> out;
  out.reserve(dated.size());
  for (const Dated& d : dated) out.push_back(d.file);
  return out;
}

void for_each_active_file_path(
    Connection& conn, const std::function<void(const TimedFile&, std::string_view)>& on_file) {
  // The callback runs while the cursor is on the row, so one that keeps the path must copy it. A
  // null path arrives as an empty view.
  conn.for_each_cursor(
      "SELECT id, modified_at, drive_id, path FROM files WHERE status != 'removed' ORDER BY id",
      {}, [&on_file](const RowCursor& row) {
        on_file(timed_file(row), row.text(3).value_or(std::string_view()));
      });
}

std::vector<GpsFile> active_gps_files(Connection& conn) {
  std::vector<GpsFile> out;
  // SQLite sorts nulls first in ascending order, so files without a modified time come before the
  // dated ones.
  conn.for_each_cursor(
      "SELECT f.id, m.gps_lat, m.gps_lon, f.modified_at, f.drive_id, m.location_place, "
      "m.gps_location FROM files f JOIN file_metadata m ON m.file_id = f.id "
      "WHERE f.status != 'removed' AND m.gps_lat IS NOT NULL AND m.gps_lon IS NOT NULL "
      "ORDER BY f.modified_at, f.id",
      {}, [&out](const RowCursor& row) {
        const auto lat = row.number(1);
        const auto lon = row.number(2);
        // The query excludes only null coordinates; a row whose stored value yields no number is
        // skipped here.
        if (!lat || !lon) return;
        out.push_back({row.integer(0).value_or(0), *lat, *lon, int_or_null(row, 3),
                       int_or_null(row, 4),
                       place_label_of_texts(text_or_empty(row, 5), text_or_empty(row, 6))});
      });
  return out;
}

std::optional<std::vector<SavedQuery>> saved_queries(Connection& conn) {
  // Looks for the table first, because selecting from a missing one would throw. Callers can tell
  // a missing table (nothing) from one without rows (an empty list).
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
    // The join column's name is spliced into the SQL because identifiers cannot be bound, while
    // the expression and limit are. There is no ORDER BY, so which matches survive the limit is
    // unspecified.
    conn.for_each_cursor(
        std::string("SELECT f.id, f.modified_at, f.drive_id "
                    "FROM fts_index JOIN files f ON f.id = fts_index.") +
            fts_file_id_column(conn) + " WHERE fts_index MATCH ? AND f.status != 'removed' LIMIT ?",
        {expression, limit}, [&out](const RowCursor& row) { out.push_back(timed_file(row)); });
  } catch (const SqliteError& e) {
    // An expression the full-text index rejects gives nothing, distinct from the empty list of a
    // valid search without matches. Any other database error goes on to the caller.
    if (is_fts_query_error(e, expression)) return std::nullopt;
    throw;
  }
  return out;
}

}  // namespace lumatrove::db
