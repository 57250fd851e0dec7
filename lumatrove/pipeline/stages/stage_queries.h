// The few catalog statements the scan stages issue themselves, beside the shared write queries.
// None commits: each stage commits with its own next step. Database failures throw SqliteError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumatrove/db/connection.h"

namespace lumatrove::pipeline::stage_queries {

// What the catalog holds of a file before this scan refreshes it.
struct StoredFileFacts {
  std::string status;
  std::int64_t size_bytes = 0;
  std::int64_t modified_at = 0;
};

// The status, size and modified time of the (path, drive) row, or nothing when there is none.
// Read only.
std::optional<StoredFileFacts> file_facts_by_path(db::Connection& conn, const std::string& path,
                                                  std::int64_t drive_id);

// Forgets the file's digests and partial flag, so stale digests of earlier content can never make
// it look unchanged or match a duplicate.
void clear_file_digests(db::Connection& conn, std::int64_t file_id);

// The stored member count of a duplicate group, or nothing when the row cannot be read.
std::optional<std::int64_t> duplicate_group_member_count(db::Connection& conn,
                                                         std::int64_t group_id);

// Sets the status alone.
void set_file_status(db::Connection& conn, std::int64_t file_id, const std::string& status);

// Sets the status with the last error stage and message (cut to 500 characters).
void set_file_error(db::Connection& conn, std::int64_t file_id, const std::string& status,
                    const std::string& stage, const std::string& message);

// Status "unsupported" with the stage and message, and extracted_scan_id set to the row's own
// scan id so the scan does not count the file as unchanged.
void set_file_unsupported(db::Connection& conn, std::int64_t file_id, const std::string& stage,
                          const std::string& message);

}  // namespace lumatrove::pipeline::stage_queries
