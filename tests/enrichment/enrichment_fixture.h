// Catalog helpers shared by the enrichment tests: bulk files, progress rows and sessions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::testing {

// `count` files named "<prefix><n><extension>" on `drive_id` (0: the default drive) with one
// status, inserted in one statement; returns their ids in order.
inline std::vector<std::int64_t> add_bulk_files(CatalogFixture& cat, std::int64_t count,
                                                const std::string& extension = ".jpg",
                                                const std::string& status = "extracted",
                                                std::int64_t drive_id = 0,
                                                const std::string& prefix = "bulk") {
  if (drive_id == 0) drive_id = cat.default_drive();
  const Json scan = cat.conn().scalar("SELECT MAX(id) FROM scans WHERE drive_id = ?", {drive_id});
  const std::int64_t scan_id =
      scan.is_number_integer() ? scan.get<std::int64_t>() : cat.add_scan(drive_id);
  const std::int64_t first =
      cat.conn().scalar("SELECT COALESCE(MAX(id), 0) FROM files").get<std::int64_t>() + 1;
  cat.conn().execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, status) "
      "SELECT ?, ?, '/bulk/' || ? || i || ?, ? || i || ?, ?, 10, ? FROM n",
      {count, drive_id, scan_id, prefix, extension, prefix, extension, extension, status});
  cat.conn().commit();
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < count; ++i) ids.push_back(first + i);
  return ids;
}

// One session row; returns its id.
inline std::int64_t add_session(db::Connection& conn, const std::string& enricher,
                                const std::string& started_at, const std::string& status,
                                const Json& owner_token = nullptr) {
  conn.execute(
      "INSERT INTO enrichment_sessions (enricher_name, started_at, status, owner_token) "
      "VALUES (?, ?, ?, ?)",
      {enricher, started_at, status, owner_token});
  conn.commit();
  return conn.last_insert_rowid();
}

// One progress row (replacing the file's row of that enricher).
inline void add_progress(db::Connection& conn, std::int64_t file_id, const std::string& enricher,
                         const std::string& status, std::int64_t session_id) {
  conn.execute(
      "INSERT OR REPLACE INTO enrichment_progress (file_id, enricher_name, session_id, status, "
      "processed_at) VALUES (?, ?, ?, ?, '2026-01-01T00:00:00Z')",
      {file_id, enricher, session_id, status});
  conn.commit();
}

// The progress status of every row of an enricher, by file id.
inline std::vector<std::pair<std::int64_t, std::string>> progress_rows(db::Connection& conn,
                                                                       const std::string& name) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const Row& row : conn.query(
           "SELECT file_id, status FROM enrichment_progress WHERE enricher_name = ? ORDER BY "
           "file_id",
           {name})) {
    out.emplace_back(row["file_id"].get<std::int64_t>(), row["status"].get<std::string>());
  }
  return out;
}

}  // namespace lumatrove::testing
