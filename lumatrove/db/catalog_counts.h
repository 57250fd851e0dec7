// Counts and stamps of the catalog that the web server shows or keys its caches by: typed values,
// each query once.
//
// Every function takes an open catalog connection first (or a path it opens read-only) and throws
// SqliteError on a database failure. None writes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// Live files (every status but removed), and of them those with an image MIME type.
std::int64_t count_live_files(Connection& conn);
std::int64_t count_live_images(Connection& conn);

// How far one scan has come, from its live files: counts by status and the newest activity.
struct ScanProgressCounts {
  std::int64_t discovered = 0;
  std::int64_t hashed = 0;  // every status past "cataloged"
  std::int64_t extracted = 0;
  std::int64_t errored = 0;  // "error" and "io_error"
  std::int64_t timed_out = 0;
  std::int64_t skipped = 0;
  // The newest of each file's extracted, modified or created time (whole seconds).
  std::optional<std::int64_t> last_activity_at;
  // The scan row's start (whole seconds); nothing without a row or a number there.
  std::optional<std::int64_t> started_at;
};
ScanProgressCounts scan_progress_counts(Connection& conn, std::int64_t scan_id);

// What changes whenever a duplicate group does: the group count, the newest update, the bytes
// the groups hold and the live members.
using DuplicateStamp = std::array<std::int64_t, 4>;
DuplicateStamp duplicate_groups_stamp(Connection& conn);

// The effective capture second of each catalogued file among `file_ids`: its modification time,
// else (with `scan_fallback`) its scan's start; nothing where neither is a number. Ids are read
// in chunks of `chunk`.
std::map<std::int64_t, std::optional<double>> capture_seconds(Connection& conn,
                                               const std::vector<std::int64_t>& file_ids,
                                               bool scan_fallback, std::size_t chunk);

// A catalog file as a chooser sees it before using it, through a read-only connection: its live
// file count. Throws SqliteError when it cannot be read.
std::int64_t count_live_files_at(const std::filesystem::path& path, int busy_timeout_ms);
// The newest schema version recorded in the file, or nothing when none is (a schema too old to
// record one). Throws SqliteError when the file is no readable SQLite database.
std::optional<int> recorded_schema_version_at(const std::filesystem::path& path,
                                              int busy_timeout_ms);

}  // namespace lumatrove::db
