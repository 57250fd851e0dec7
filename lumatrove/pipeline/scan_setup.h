// A scan's start as every front end makes it: the catalog's scan lock, the catalog opened and
// migrated, scan rows of a dead process closed, the drive and scan rows, and the settings that
// keep the catalog out of its own scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/scan_lock.h"
#include "lumatrove/models/scan_config.h"

namespace lumatrove::pipeline {

struct ScanStart {
  db::ScanLock lock;    // held for the whole scan
  db::Connection conn;  // the scan's connection
  std::int64_t drive_id = 0;
  std::int64_t scan_id = 0;
  // The drive's mount path before this scan moved it to the root (its volume came back at
  // another mount path); nothing when it did not move.
  std::optional<std::string> relocated_from{};
};

// Creates the catalog's folder when missing, takes its scan lock, opens and migrates the catalog,
// marks scans left "running" or "paused" as interrupted (none can be live with the lock held),
// then gets or creates the drive of `root` (a resolve_scan_root path) and a new scan row. A root
// at which no drive is recorded but which is an offline drive's folder on its volume, now mounted
// elsewhere, takes that drive (repository::relocate_drive_to_scan_root). Throws
// ScanAlreadyRunningError naming the holder, NewerSchemaError, SqliteError, or
// std::filesystem::filesystem_error for the folder; nothing is left locked on a throw.
ScanStart begin_scan(const std::filesystem::path& db_path, const std::string& root);

// Default settings for a scan into `db_path`: the catalog, its "-wal" and "-shm" companions and
// its lock file are excluded, and previews go into the catalog's own preview folder.
models::ScanConfig catalog_scan_config(const std::filesystem::path& db_path);

}  // namespace lumatrove::pipeline
