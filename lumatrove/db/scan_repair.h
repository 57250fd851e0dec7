// Repair of scan rows left "running" or "paused" by a process that ended before writing the
// scan's outcome.
#pragma once

#include <cstdint>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// The summary stored on a repaired scan.
inline constexpr const char* INTERRUPTED_SCAN_SUMMARY =
    "Lumatrove was closed or lost power before this scan finished. Everything processed up to "
    "that point is saved. Scan again to pick up the rest.";

// Marks every "running" or "paused" scan "interrupted" with INTERRUPTED_SCAN_SUMMARY (no
// completion time), first storing its counters from its file rows (a failure there is ignored).
// Returns the number of rows repaired. Only for a caller that knows no scan of the catalog is
// live: one holding the catalog's scan lock, or a server starting before any scan. Commits.
// Throws SqliteError when a status cannot be set (the rows before it stay repaired).
std::int64_t reconcile_interrupted_scans(Connection& conn);

}  // namespace lumatrove::db
