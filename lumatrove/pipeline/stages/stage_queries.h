// The few catalog statements the scan stages issue themselves, beside the shared write queries.
// None commits: each stage commits with its own next step. Database failures throw SqliteError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"

namespace lumatrove::pipeline::stage_queries {

// What the catalog holds of a (path, drive) row, for the unchanged-file check of a rescan.
struct KnownFile {
  std::int64_t id = 0;
  std::string status;
  std::int64_t size_bytes = 0;
  std::int64_t modified_at = 0;
  std::string blake3;  // empty when absent
  std::string sha256;  // empty when absent
  bool is_partial_hash = false;
  // The other refreshed columns as stored (absent when null), so an unchanged row is left alone.
  std::optional<std::int64_t> inode;
  std::string filename;
  std::string extension;
  std::optional<std::string> mime_type;
  std::optional<std::string> handler;
  // Where the last failure happened, and the extractor version under which extraction failed in
  // the extractor itself (absent for other failures).
  std::optional<std::string> last_error_stage;
  std::optional<std::string> extractor_failure_version;
};

// The most paths known_files() looks up in one statement.
inline constexpr std::size_t kKnownFilesBatch = 256;

// The rows of `drive_id` at `paths` (at most kKnownFilesBatch), by path; paths without a row are
// absent. One statement. Read only.
std::unordered_map<std::string, KnownFile> known_files(db::Connection& conn, std::int64_t drive_id,
                                                       const std::vector<std::string>& paths);

// Inserts a "cataloged" row for each of `files` whose (path, drive) has no row yet, as
// write_file_record does, a few statements for up to kKnownFilesBatch files, in input order (so
// the ids are those that inserting one by one gives). Answers each file's new id, or nothing for a
// file whose row existed already (or came earlier in `files`): write_file_record refreshes those.
std::vector<std::optional<std::int64_t>> insert_new_files(
    db::Connection& conn, const std::vector<const db::FileRecordFields*>& files);

// Refreshes the existing row `file_id` from a rediscovered file, as write_file_record does for a
// row that exists: scan, size, modified time, inode, name, extension, MIME type and handler. A new
// size or modified time also drops the digests of the earlier content.
void refresh_file_row(db::Connection& conn, std::int64_t file_id,
                      const db::FileRecordFields& fields);

// The same refresh for a row known as `known`: only the scan id when every other refreshed column
// already holds the new value (the indexes on the others are then left untouched).
void refresh_file_row(db::Connection& conn, const KnownFile& known,
                      const db::FileRecordFields& fields);

// Whether refresh_file_row() for `known` would change nothing but the scan id.
bool only_scan_id_changes(const KnownFile& known, const db::FileRecordFields& fields);

// Sets the scan id of the rows `file_ids` (at most kKnownFilesBatch) in one statement.
void set_scan_ids(db::Connection& conn, std::int64_t scan_id,
                  const std::vector<std::int64_t>& file_ids);

// One fingerprinted file's digests, as update_file_hash stores them.
struct FileDigests {
  std::int64_t file_id = 0;
  std::string blake3;
  std::string sha256;
  bool is_partial_hash = false;
};

// The most files set_file_digests() stores in one statement.
inline constexpr std::size_t kFileDigestsBatch = 64;

// Stores each of `files` (each file once) as update_file_hash does: both digests, the partial flag
// and status "hashed", one statement for every kFileDigestsBatch files.
//
// With `leave_cataloged`, a row whose status is still "cataloged" (no stage has moved it since
// its row was written) gets its digests but keeps that status: the caller moves it to "hashed"
// with mark_hashed_if_cataloged() in the same transaction, before its commit. A status change
// costs an entry in each of the many indexes over the status, so one that a later stage's
// status overwrites before that commit is never made.
void set_file_digests(db::Connection& conn, const std::vector<FileDigests>& files,
                      bool leave_cataloged = false);

// Sets status "hashed" on those of `file_ids` still "cataloged"; rows a later stage has moved
// on keep their status.
void mark_hashed_if_cataloged(db::Connection& conn, const std::vector<std::int64_t>& file_ids);

// The ids of the first `limit` rows (lowest ids first) whose whole-content BLAKE3 digest is
// `blake3`; rows fingerprinted from their head alone never answer. Read only.
std::vector<std::int64_t> lowest_ids_with_blake3(db::Connection& conn, const std::string& blake3,
                                                 std::size_t limit);

// A catalogued file whose head digest and size equal another file's: where to read it, and its
// whole-content digest when one is stored (empty otherwise).
struct HeadMatch {
  std::int64_t id = 0;
  std::string path;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> modified_at;
  std::string full_blake3;
};

// The first `limit` other rows (lowest ids first) fingerprinted from their head alone whose head
// digest is `blake3` and whose size is `size_bytes`. Read only.
std::vector<HeadMatch> head_digest_matches(db::Connection& conn, const std::string& blake3,
                                           std::int64_t size_bytes, std::int64_t exclude_id,
                                           std::size_t limit);

// Stores the whole-content digest of a file fingerprinted from its head alone.
void set_full_digest(db::Connection& conn, std::int64_t file_id, const std::string& full_blake3);

// The file's duplicate group when that group is unconfirmed (keyed by a head digest); nothing
// otherwise. Read only.
std::optional<std::int64_t> unconfirmed_group_of(db::Connection& conn, std::int64_t file_id);

// Takes the file out of its duplicate group, if any.
void unlink_duplicate_group(db::Connection& conn, std::int64_t file_id);

// Forgets the file's digests and partial flag, so stale digests of earlier content can never make
// it look unchanged or match a duplicate.
void clear_file_digests(db::Connection& conn, std::int64_t file_id);

// The stored member count of a duplicate group, or nothing when the row cannot be read.
std::optional<std::int64_t> duplicate_group_member_count(db::Connection& conn,
                                                         std::int64_t group_id);

// Sets the status alone.
void set_file_status(db::Connection& conn, std::int64_t file_id, const std::string& status);

// Sets the status with the last error stage and message (cut to 500 characters).
// Records an extraction that failed in the extractor (it timed out, crashed, raised or answered a
// failure) under `extractor_version`, or for any other reason (nothing), as set_file_error does;
// adds one to the file's retry count. Never commits.
void set_extract_failure(db::Connection& conn, std::int64_t file_id, const std::string& status,
                         const std::string& message,
                         const std::optional<std::string>& extractor_version);

// Records an extraction that failed for a reason that says nothing about the file (it timed out,
// its worker did not start or died) as set_extract_failure does, adding one to the retry count:
// the file stays due for another try (no extractor version) until this is attempt
// `max_attempts`, after which it is kept failed under `extractor_version`. Never commits.
void set_transient_extract_failure(db::Connection& conn, std::int64_t file_id,
                                   const std::string& status, const std::string& message,
                                   const std::string& extractor_version,
                                   std::int64_t max_attempts);

void set_file_error(db::Connection& conn, std::int64_t file_id, const std::string& status,
                    const std::string& stage, const std::string& message);

// Status "unsupported" with the stage and message, and extracted_scan_id set to the row's own
// scan id so the scan does not count the file as unchanged.
void set_file_unsupported(db::Connection& conn, std::int64_t file_id, const std::string& stage,
                          const std::string& message);

}  // namespace lumatrove::pipeline::stage_queries
