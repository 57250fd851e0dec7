// Scan history queries.
#include "lumatrove/db/scan_history_queries.h"

#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::db {

namespace {

// Reads recorded scans with their drives' names for a list and for a single detail, and closes
// scans left running or paused. Both reads start from one shared column list, append columns of
// their own and fetch values by position, so SQL text and read indexes have to change together.
// The live numbers come from separate queries over the file rows carrying the scan's id, not from
// the stored counters. The repair works the other way: it derives counters from the file rows,
// stores them on the scan and then sets the status.
constexpr const char* kRepositoryNames =
    " COALESCE(d.display_name, d.label, d.mount_path) AS repository_display_name,"
    " d.label AS repository_name, d.mount_path AS repository_root_path";

// The columns both scan reads open with, read by read_scan_columns; a comma follows.
constexpr const char* kScanColumns =
    "SELECT s.id AS scan_id, s.drive_id AS repository_id, s.root_path AS root_path,"
    " s.status AS status, s.started_at AS started_at, s.completed_at AS completed_at,"
    " s.paused_at AS paused_at, s.files_discovered AS files_discovered,"
    " s.files_hashed AS files_hashed, s.files_extracted AS files_extracted,"
    " s.files_errored AS files_errored,";

// Indexes 0 to 10 follow the order of kScanColumns. A column added there shifts what both callers
// read from index 11 on. A null counter stays absent here and does not become 0.
void read_scan_columns(const Statement::Row& r, ScanRow& scan) {
  scan.scan_id = r.int64(0);
  scan.repository_id = r.int64(1);
  scan.root_path = r.text(2);
  scan.status = r.text(3);
  scan.started_at = r.int64(4);
  scan.completed_at = r.optional_int64(5);
  scan.paused_at = r.optional_int64(6);
  scan.files_discovered = r.optional_int64(7);
  scan.files_hashed = r.optional_int64(8);
  scan.files_extracted = r.optional_int64(9);
  scan.files_errored = r.optional_int64(10);
}

// COUNT(*) gives one row even when nothing matches, so the conversion meets a 0 and not a null.
std::int64_t files_with_status(Connection& conn, std::int64_t scan_id, const char* status) {
  return conn
      .scalar("SELECT COUNT(*) FROM files WHERE scan_id = ? AND status = ?", {scan_id, status})
      .get<std::int64_t>();
}

// The braces fill ScanNotRead by position: errored becomes files_not_read, then the time-outs,
// then the retries. Reordering that struct's fields would swap the numbers without an error.
ScanNotRead not_read_counts(Connection& conn, std::int64_t scan_id) {
  const ScanCounts counts = query_scan_counts(conn, scan_id);
  return ScanNotRead{counts.errored, counts.timed_out, counts.retry_next};
}

}  // namespace

// An empty probe tests false, so a call without one goes straight to the repair; such a caller
// must already know that no scan is live. The probe is asked once, before the rows are selected.
std::int64_t reconcile_interrupted_scans(Connection& conn, const ScanLiveProbe& scan_is_live) {
  if (scan_is_live && scan_is_live()) return 0;
  const auto rows =
      conn.query("SELECT id FROM scans WHERE status IN ('running', 'paused') ORDER BY id");
  // The ids were gathered beforehand, because the loop changes the very status the query selects
  // on.
  for (const auto& row : rows) {
    const std::int64_t id = row["id"].get<std::int64_t>();
    try {
      const ScanCounts counts = query_scan_counts(conn, id);
      ScanStatsUpdate stats;
      stats.files_discovered = counts.discovered;
      stats.files_classified = counts.classified;
      stats.files_hashed = counts.hashed;
      stats.files_extracted = counts.extracted;
      stats.files_errored = counts.errored;
      stats.files_unchanged = counts.unchanged;
      update_scan_stats(conn, id, stats);
    } catch (const std::exception& e) {
      // The status is repaired even when the counters cannot be.
      conn.rollback();
      logging::get_logger().warning("scan history: counters of interrupted scan " +
                                    std::to_string(id) + " not repaired: " + e.what());
    }
    // Outside the try, so a failure here ends the loop: scans with lower ids are already repaired,
    // later ones keep their status and are found by the next call.
    update_scan_status(conn, id, "interrupted", std::string(kInterruptedScanSummary));
  }
  return static_cast<std::int64_t>(rows.size());
}

std::vector<ScanListEntry> list_scans(Connection& conn, const ScanListOptions& options) {
  std::string sql = kScanColumns;
  sql += " s.files_unchanged AS files_unchanged, s.error_summary AS error_summary,";
  sql += kRepositoryNames;
  // The left join keeps a scan whose drive row is gone, with null names. The constant condition
  // lets each filter be appended with AND, whether or not another precedes it.
  sql += " FROM scans s LEFT JOIN drives d ON d.id = s.drive_id WHERE 1 = 1";
  if (options.repository_id) sql += " AND s.drive_id = ?";
  if (options.status) sql += " AND s.status = ?";
  sql += " ORDER BY s.started_at DESC, s.id DESC LIMIT ?";
  // Values are bound in the order their marks appear in the text: drive, status, limit. With only
  // a status given, it takes the first mark and the limit the second.
  auto statement = conn.prepare(sql);
  if (options.repository_id) statement.bind(*options.repository_id);
  if (options.status) statement.bind(*options.status);
  statement.bind(options.limit);
  std::vector<ScanListEntry> out;
  for (const auto& r : statement.rows()) {
    ScanRow scan;
    read_scan_columns(r, scan);
    scan.files_unchanged = r.optional_int64(11);
    scan.error_summary = r.optional_text(12);
    scan.repository_display_name = r.optional_text(13);
    scan.repository_name = r.optional_text(14);
    scan.repository_root_path = r.optional_text(15);
    // The two zeros hold the places of the skipped and missing counts, which the next loop fills.
    out.push_back({std::move(scan), 0, 0});
  }
  // The counts read the files once the scans are read.
  for (ScanListEntry& entry : out) {
    const std::int64_t id = entry.scan.scan_id;
    entry.scan.not_read = not_read_counts(conn, id);
    entry.files_skipped = files_with_status(conn, id, "skipped");
    entry.files_missing = files_with_status(conn, id, "removed");
  }
  return out;
}

std::optional<ScanDetail> get_scan_detail(Connection& conn, std::int64_t scan_id) {
  std::string sql = kScanColumns;
  sql +=
      " s.error_summary AS error_summary,"
      " s.last_walk_path AS last_walk_path, s.config_json AS config_json,";
  sql += kRepositoryNames;
  // This piece opens with a comma because kRepositoryNames ends without one.
  sql +=
      ", d.physical_location AS repository_physical_location,"
      " d.repository_type AS repository_type"
      " FROM scans s LEFT JOIN drives d ON d.id = s.drive_id WHERE s.id = ?";
  auto statement = conn.prepare(sql);
  statement.bind(scan_id);
  if (!statement.step()) return std::nullopt;
  const auto r = statement.row();
  ScanDetail detail;
  ScanRow& scan = detail.scan;
  read_scan_columns(r, scan);
  // From here the positions differ from the list's: index 11 is the error summary, where
  // list_scans has files_unchanged.
  scan.error_summary = r.optional_text(11);
  scan.last_walk_path = r.optional_text(12);
  scan.config_json = r.optional_text(13);
  scan.repository_display_name = r.optional_text(14);
  scan.repository_name = r.optional_text(15);
  scan.repository_root_path = r.optional_text(16);
  scan.repository_physical_location = r.optional_text(17);
  scan.repository_type = r.optional_text(18);
  detail.counts = query_scan_counts(conn, scan_id);
  detail.files_missing = files_with_status(conn, scan_id, "removed");
  scan.not_read = not_read_counts(conn, scan_id);
  return detail;
}

}  // namespace lumatrove::db
