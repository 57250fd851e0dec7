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

namespace lumatrove::db {

// The summary stored on a repaired scan.
inline constexpr const char* INTERRUPTED_SCAN_SUMMARY =
    "Lumatrove was closed or lost power before this scan finished. Everything processed up to "
    "that point is saved. Scan again to pick up the rest.";
inline constexpr std::int64_t SCAN_LIST_DEFAULT_LIMIT = 50;

// Whether a scan of this catalog is running now, in this process or another (the scan command
// runs scans too). The default answers false.
using ScanLiveProbe = std::function<bool()>;

// Marks every "running" or "paused" scan "interrupted" with INTERRUPTED_SCAN_SUMMARY, after
// storing counters derived from its file rows (a counting failure is ignored); returns the number
// repaired. Does nothing and returns 0 while `scan_is_live` answers true, since such a row may
// belong to that live scan. Commits each repair.
std::int64_t reconcile_interrupted_scans(Connection& conn, const ScanLiveProbe& scan_is_live = {});

struct ScanListOptions {
  std::int64_t limit = SCAN_LIST_DEFAULT_LIMIT;
  std::optional<std::int64_t> repository_id{};
  std::optional<std::string> status{};  // exact text
};

// Scans newest first (started_at, then id, descending), each with its drive's names and
// "files_skipped" and "files_missing" counted over the files carrying its id. Read only.
std::vector<Row> list_scans(Connection& conn, const ScanListOptions& options = {});

// {"scan": the scan with its drive's names, location and type, "counts": its scan counts plus
// "files_missing"}; nothing for a missing scan. Read only.
std::optional<Row> get_scan_detail(Connection& conn, std::int64_t scan_id);

}  // namespace lumatrove::db
