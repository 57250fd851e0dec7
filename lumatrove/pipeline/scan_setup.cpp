// The shared start of a scan.
#include "lumatrove/pipeline/scan_setup.h"

#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/scan_history_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/preview/preview_dir.h"
#include "lumatrove/repository/same_volume.h"
#include "lumatrove/repository/volume_identity.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::pipeline {
namespace fs = std::filesystem;

ScanStart begin_scan(const fs::path& db_path, const std::string& root) {
  if (db_path.has_parent_path()) util::create_private_directories(db_path.parent_path());
  // Held until the scan ends: a second scan would fight over the catalog and mark the first
  // one's files removed.
  db::ScanLock lock = db::ScanLock::acquire(db_path);
  db::Connection conn = db::open_db(db_path);
  db::apply_schema(conn);
  // With the lock held no other scan is live, so a "running" row is a dead process's.
  db::reconcile_interrupted_scans(conn);
  const auto moved = repository::relocate_drive_to_scan_root(conn, root);
  const std::int64_t drive_id =
      db::get_or_create_drive(conn, root, repository::identity_for_new_drive(root));
  const std::int64_t scan_id = db::create_scan(conn, drive_id, root);
  ScanStart start{std::move(lock), std::move(conn), drive_id, scan_id};
  if (moved) start.relocated_from = moved->from;
  return start;
}

models::ScanConfig catalog_scan_config(const fs::path& db_path) {
  models::ScanConfig config;
  std::error_code ec;
  const fs::path absolute_db = fs::absolute(db_path);
  std::string resolved_db = fs::weakly_canonical(absolute_db, ec).string();
  if (ec) resolved_db = absolute_db.string();
  config.excluded_paths = {resolved_db, resolved_db + "-wal", resolved_db + "-shm",
                           db::scan_lock_path(resolved_db).string()};
  config.thumbnail_dir = preview::catalog_preview_dir(absolute_db).string();
  return config;
}

}  // namespace lumatrove::pipeline
