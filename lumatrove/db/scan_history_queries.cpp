// Scan history queries.
#include "lumatrove/db/scan_history_queries.h"

#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::db {

namespace {

constexpr const char* kRepositoryNames =
    " COALESCE(d.display_name, d.label, d.mount_path) AS repository_display_name,"
    " d.label AS repository_name, d.mount_path AS repository_root_path";

std::int64_t files_with_status(Connection& conn, std::int64_t scan_id, const char* status) {
  return conn
      .scalar("SELECT COUNT(*) FROM files WHERE scan_id = ? AND status = ?", {scan_id, status})
      .get<std::int64_t>();
}

// "files_not_read" (every file of the scan that was not read, time-outs included; what
// "files_errored" stores), "files_timed_out" and "files_retry_next" (those the next scan tries
// again) from the scan's file rows.
void add_not_read_counts(Connection& conn, std::int64_t scan_id, Row& row) {
  const Row counts = query_scan_counts(conn, scan_id);
  row["files_not_read"] = counts["errored"];
  row["files_timed_out"] = counts["timed_out"];
  row["files_retry_next"] = counts["retry_next"];
}

}  // namespace

std::int64_t reconcile_interrupted_scans(Connection& conn, const ScanLiveProbe& scan_is_live) {
  if (scan_is_live && scan_is_live()) return 0;
  const auto rows =
      conn.query("SELECT id FROM scans WHERE status IN ('running', 'paused') ORDER BY id");
  for (const auto& row : rows) {
    const std::int64_t id = row["id"].get<std::int64_t>();
    try {
      const Row counts = query_scan_counts(conn, id);
      ScanStatsUpdate stats;
      stats.files_discovered = counts["discovered"].get<std::int64_t>();
      stats.files_classified = counts["classified"].get<std::int64_t>();
      stats.files_hashed = counts["hashed"].get<std::int64_t>();
      stats.files_extracted = counts["extracted"].get<std::int64_t>();
      stats.files_errored = counts["errored"].get<std::int64_t>();
      stats.files_unchanged = counts["unchanged"].get<std::int64_t>();
      update_scan_stats(conn, id, stats);
    } catch (const std::exception& e) {
      // The status is repaired even when the counters cannot be.
      conn.rollback();
      logging::get_logger().warning("scan history: counters of interrupted scan " +
                                    std::to_string(id) + " not repaired: " + e.what());
    }
    update_scan_status(conn, id, "interrupted", std::string(INTERRUPTED_SCAN_SUMMARY));
  }
  return static_cast<std::int64_t>(rows.size());
}

std::vector<Row> list_scans(Connection& conn, const ScanListOptions& options) {
  std::string sql =
      "SELECT s.id AS scan_id, s.drive_id AS repository_id, s.root_path AS root_path,"
      " s.status AS status, s.started_at AS started_at, s.completed_at AS completed_at,"
      " s.paused_at AS paused_at, s.files_discovered AS files_discovered,"
      " s.files_hashed AS files_hashed, s.files_extracted AS files_extracted,"
      " s.files_errored AS files_errored, s.files_unchanged AS files_unchanged,"
      " s.error_summary AS error_summary," +
      std::string(kRepositoryNames) +
      " FROM scans s LEFT JOIN drives d ON d.id = s.drive_id WHERE 1 = 1";
  Params params;
  if (options.repository_id) {
    sql += " AND s.drive_id = ?";
    params.emplace_back(*options.repository_id);
  }
  if (options.status) {
    sql += " AND s.status = ?";
    params.emplace_back(*options.status);
  }
  sql += " ORDER BY s.started_at DESC, s.id DESC LIMIT ?";
  params.emplace_back(options.limit);
  auto rows = conn.query(sql, params);
  for (auto& row : rows) {
    const std::int64_t id = row["scan_id"].get<std::int64_t>();
    add_not_read_counts(conn, id, row);
    row["files_skipped"] = files_with_status(conn, id, "skipped");
    row["files_missing"] = files_with_status(conn, id, "removed");
  }
  return rows;
}

std::optional<Row> get_scan_detail(Connection& conn, std::int64_t scan_id) {
  auto scan = conn.query_one(
      "SELECT s.id AS scan_id, s.drive_id AS repository_id, s.root_path AS root_path,"
      " s.status AS status, s.started_at AS started_at, s.completed_at AS completed_at,"
      " s.paused_at AS paused_at, s.files_discovered AS files_discovered,"
      " s.files_hashed AS files_hashed, s.files_extracted AS files_extracted,"
      " s.files_errored AS files_errored, s.error_summary AS error_summary,"
      " s.last_walk_path AS last_walk_path, s.config_json AS config_json," +
          std::string(kRepositoryNames) +
          ", d.physical_location AS repository_physical_location,"
          " d.repository_type AS repository_type"
          " FROM scans s LEFT JOIN drives d ON d.id = s.drive_id WHERE s.id = ?",
      {scan_id});
  if (!scan) return std::nullopt;
  Row counts = query_scan_counts(conn, scan_id);
  counts["files_missing"] = files_with_status(conn, scan_id, "removed");
  add_not_read_counts(conn, scan_id, *scan);
  Row detail;
  detail["scan"] = std::move(*scan);
  detail["counts"] = std::move(counts);
  return detail;
}

}  // namespace lumatrove::db
