// Scan history queries: recent scans and one scan's detail with live file counts, and the repair
// of scan rows that an ended process left running or paused.
//
// Every operation takes an open catalog connection first. Database failures throw SqliteError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"

namespace lumatrove::db {

// The summary stored on a repaired scan.
inline constexpr const char* kInterruptedScanSummary =
    "Lumatrove was closed or lost power before this scan finished. Everything processed up to "
    "that point is saved. Scan again to pick up the rest.";
inline constexpr std::int64_t kScanListDefaultLimit = 50;

// Whether a scan of this catalog is running now, in this process or another (the scan command
// runs scans too). The default answers false.
using ScanLiveProbe = std::function<bool()>;

// Marks every "running" or "paused" scan "interrupted" with kInterruptedScanSummary, after
// storing counters derived from its file rows (a counting failure is ignored); returns the number
// repaired. Does nothing and returns 0 while `scan_is_live` answers true, since such a row may
// belong to that live scan. Commits each repair.
std::int64_t reconcile_interrupted_scans(Connection& conn, const ScanLiveProbe& scan_is_live = {});

struct ScanListOptions {
  std::int64_t limit = kScanListDefaultLimit;
  std::optional<std::int64_t> repository_id{};
  std::optional<std::string> status{};  // exact text
};

// The files of a scan that were not read, time-outs included ("files_errored" stores the same),
// the time-outs among them and those the next scan tries again, from its file rows.
struct ScanNotRead {
  std::int64_t files_not_read = 0;
  std::int64_t files_timed_out = 0;
  std::int64_t files_retry_next = 0;
};

// A scan's stored row with its drive's names (nothing where the drive row is gone).
struct ScanRow {
  std::int64_t scan_id = 0;
  std::int64_t repository_id = 0;
  std::string root_path;
  std::string status;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> completed_at{};
  std::optional<std::int64_t> paused_at{};
  std::optional<std::int64_t> files_discovered{};
  std::optional<std::int64_t> files_hashed{};
  std::optional<std::int64_t> files_extracted{};
  std::optional<std::int64_t> files_errored{};
  std::optional<std::int64_t> files_unchanged{};  // listed scans only
  std::optional<std::string> error_summary{};
  std::optional<std::string> last_walk_path{};  // scan detail only
  std::optional<std::string> config_json{};     // scan detail only
  std::optional<std::string> repository_display_name{};
  std::optional<std::string> repository_name{};
  std::optional<std::string> repository_root_path{};
  std::optional<std::string> repository_physical_location{};  // scan detail only
  std::optional<std::string> repository_type{};               // scan detail only
  ScanNotRead not_read;
};

// A listed scan with the files carrying its id that were skipped and that are gone.
struct ScanListEntry {
  ScanRow scan;
  std::int64_t files_skipped = 0;
  std::int64_t files_missing = 0;
};

// One scan in full: its row and the counts over the files carrying its id.
struct ScanDetail {
  ScanRow scan;
  ScanCounts counts;
  std::int64_t files_missing = 0;
};

// Scans newest first (started_at, then id, descending). Read only.
std::vector<ScanListEntry> list_scans(Connection& conn, const ScanListOptions& options = {});

// Nothing for a missing scan. Read only.
std::optional<ScanDetail> get_scan_detail(Connection& conn, std::int64_t scan_id);

}  // namespace lumatrove::db
