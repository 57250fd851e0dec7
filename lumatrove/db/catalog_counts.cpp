// Counts and stamps of the catalog for the web server.
#include "lumatrove/db/catalog_counts.h"

#include <algorithm>
#include <string>

#include "lumatrove/util/log_failure.h"

namespace lumatrove::db {

namespace {

// Runs the counting and stamping queries and copies their cursor rows into plain values. Columns
// are read by position, so the order of a SELECT list and the indexes in its callback have to
// change together. The functions taking a path open their own read-only connection for the length
// of the call, while the others use the caller's. Removed files are left out of the live counts,
// the scan progress and the duplicate members, but capture_seconds reports on them too.
std::int64_t count_of(Connection& conn, std::string_view sql, const Params& params = {}) {
  std::int64_t count = 0;
  conn.for_each_cursor(sql, params,
                       [&](const RowCursor& row) { count = row.integer(0).value_or(0); });
  return count;
}

// A number as whole seconds (a fraction cut off); nothing for any other value.
std::optional<std::int64_t> whole_seconds(const RowCursor& row, int column) {
  // The integer reading is tried first, so a whole number need not pass through a double; a value
  // of 12.9 that gets to the second test becomes 12.
  if (const auto n = row.integer(column)) return n;
  if (const auto x = row.number(column)) return static_cast<std::int64_t>(*x);
  return std::nullopt;
}

}  // namespace

std::int64_t count_live_files(Connection& conn) {
  return count_of(conn, "SELECT COUNT(*) FROM files WHERE status != 'removed'");
}

std::int64_t count_live_images(Connection& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM files WHERE status != 'removed' AND mime_type LIKE 'image/%'");
}

ScanProgressCounts scan_progress_counts(Connection& conn, std::int64_t scan_id) {
  ScanProgressCounts out;
  // Each comparison yields 0 or 1, so its sum is a count. A sum over no rows is null, hence the
  // COALESCE to 0, whereas MAX is left null so that a scan without files has no last activity.
  conn.for_each_cursor(
      "SELECT COUNT(*), "
      "COALESCE(SUM(status != 'cataloged'), 0), "
      "COALESCE(SUM(status = 'extracted'), 0), "
      "COALESCE(SUM(status IN ('error', 'io_error')), 0), "
      "COALESCE(SUM(status = 'timeout'), 0), "
      "COALESCE(SUM(status = 'skipped'), 0), "
      "MAX(COALESCE(extracted_at, modified_at, created_at)) "
      "FROM files WHERE scan_id = ? AND status != 'removed'",
      {scan_id}, [&](const RowCursor& row) {
        out.discovered = whole_seconds(row, 0).value_or(0);
        // The counts overlap. Four files with the statuses cataloged, extracted, error and timeout
        // give 4 discovered, 3 hashed, and 1 each extracted, errored and timed out.
        out.hashed = whole_seconds(row, 1).value_or(0);
        out.extracted = whole_seconds(row, 2).value_or(0);
        out.errored = whole_seconds(row, 3).value_or(0);
        out.timed_out = whole_seconds(row, 4).value_or(0);
        out.skipped = whole_seconds(row, 5).value_or(0);
        out.last_activity_at = whole_seconds(row, 6);
      });
  // Asked separately from the file counts, so the start is known even while the scan has no files.
  conn.for_each_cursor("SELECT started_at FROM scans WHERE id = ?", {scan_id},
                       [&](const RowCursor& row) { out.started_at = whole_seconds(row, 0); });
  return out;
}

DuplicateStamp duplicate_groups_stamp(Connection& conn) {
  DuplicateStamp stamp{};
  conn.for_each_cursor(
      "SELECT COUNT(*), COALESCE(MAX(updated_at), 0), COALESCE(SUM(total_size_bytes), 0)"
      " FROM duplicate_groups",
      {}, [&](const RowCursor& row) {
        for (int i = 0; i < 3; ++i) stamp[i] = whole_seconds(row, i).value_or(0);
      });
  // Membership is recorded on the file rows, so a member marked as removed shows up here even if
  // its group row stays the same.
  stamp[3] = count_of(
      conn, "SELECT COUNT(*) FROM files WHERE duplicate_group_id IS NOT NULL AND status != 'removed'");
  return stamp;
}

std::map<std::int64_t, std::optional<double>> capture_seconds(
    Connection& conn, const std::vector<std::int64_t>& file_ids, bool scan_fallback,
    std::size_t chunk) {
  // Both variants return the id and then the time, and both end inside an open "IN (" that the
  // loop completes. The LEFT JOIN keeps files whose scan row is gone.
  const std::string select =
      scan_fallback ? "SELECT f.id, COALESCE(f.modified_at, s.started_at) FROM files f"
                      " LEFT JOIN scans s ON s.id = f.scan_id WHERE f.id IN ("
                    : "SELECT id, modified_at FROM files WHERE id IN (";
  std::map<std::int64_t, std::optional<double>> out;
  // A chunk of 0 would never advance the loop below.
  chunk = std::max<std::size_t>(chunk, 1);
  // Five ids with a chunk of 2 are read as positions 0-1, 2-3 and 4.
  for (std::size_t at = 0; at < file_ids.size(); at += chunk) {
    const std::size_t end = std::min(file_ids.size(), at + chunk);
    std::string marks;
    Params params;
    for (std::size_t i = at; i < end; ++i) {
      marks += marks.empty() ? "?" : ", ?";
      params.emplace_back(file_ids[i]);
    }
    conn.for_each_cursor(select + marks + ")", params, [&](const RowCursor& row) {
      // An id without a file row gets no key at all, while a file without a usable time gets a key
      // with an empty value. A repeated id just writes its entry again.
      if (const auto id = row.integer(0)) out[*id] = row.number(1);
    });
  }
  return out;
}

std::int64_t count_live_files_at(const std::filesystem::path& path, int busy_timeout_ms) {
  Connection conn = open_db_uri_readonly(read_only_uri(path), busy_timeout_ms);
  return count_live_files(conn);
}

std::optional<int> recorded_schema_version_at(const std::filesystem::path& path,
                                              int busy_timeout_ms) {
  Connection conn = open_db_uri_readonly(read_only_uri(path), busy_timeout_ms);
  // Reading the schema proves the file is a database at all.
  conn.for_each_cursor("SELECT * FROM sqlite_master LIMIT 1", {}, [](const RowCursor&) {});
  std::optional<int> version;
  // The guard starts only after the schema has been read, so an unreadable file still throws to
  // the caller, and a failure of this query alone means that no version is recorded.
  try {
    conn.for_each_cursor("SELECT MAX(version) FROM schema_version", {}, [&](const RowCursor& row) {
      // MAX over an empty table still returns one row, holding null, and the version then stays
      // empty.
      if (const auto v = row.integer(0)) version = static_cast<int>(*v);
    });
  } catch (const SqliteError&) {
    // A catalog from before versions were recorded has no such table.
    util::log_swallowed_failure(logging::get_logger(), "recorded schema version", "none read",
                                logging::Level::DEBUG);
    return std::nullopt;
  }
  return version;
}

}  // namespace lumatrove::db
