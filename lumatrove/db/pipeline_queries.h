// The catalog writes of a scan: drives, scans, file rows, digests, duplicate groups, errors,
// metadata, full-text rows, scan counts and the marking of files a complete walk no longer found.
//
// Every operation follows the connection's transaction rule. "Commits" means it ends the open
// transaction, committing whatever the caller left pending too. Database failures throw SqliteError
// unless said otherwise. No operation keeps state or takes a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/models/records.h"

namespace lumatrove::db {

// The writable file_metadata columns (every column but file_id), in table order.
inline constexpr std::array<const char*, 36> kFileMetadataColumns = {
    "title",
    "author",
    "extracted_text",
    "word_count",
    "language",
    "confidence",
    "camera_make",
    "camera_model",
    "gps_lat",
    "gps_lon",
    "gps_altitude",
    "gps_location",
    "location_place",
    "focal_length_mm",
    "exposure_time",
    "iso",
    "photo_width",
    "photo_height",
    "duration_secs",
    "track_title",
    "track_artist",
    "track_album",
    "track_year",
    "track_genre",
    "video_width",
    "video_height",
    "video_codec",
    "archive_member_count",
    "archive_member_list",
    "insight_text",
    "insight_source",
    "pdf_classification",
    "pdf_page_count",
    "pdf_image_page_count",
    "thumbnail_path",
    "exif_orientation",
};

// Seen paths staged per insert when marking missing files.
inline constexpr std::size_t kMarkFilesMissingInsertBatch = 500;
// The connection-local temporary table of seen paths.
inline constexpr const char* kSeenPathsTempTable = "lt_seen_paths_recon";

// Identity facts recorded when a drive row is created.
struct DriveIdentity {
  std::optional<std::string> label{};
  std::optional<std::string> filesystem{};
  std::optional<std::string> serial_number{};
  std::optional<std::string> volume_uuid{};
  std::optional<std::int64_t> total_bytes{};
};

// The scan counters to store; only those given are written (0 is a given value).
struct ScanStatsUpdate {
  std::optional<std::int64_t> files_discovered{};
  std::optional<std::int64_t> files_classified{};
  std::optional<std::int64_t> files_hashed{};
  std::optional<std::int64_t> files_extracted{};
  std::optional<std::int64_t> files_errored{};
  std::optional<std::int64_t> files_unchanged{};
};

// The catalog's whole-second form of an epoch time in seconds (fractions dropped).
std::int64_t whole_seconds(double t);

// A file's facts as discovery and classification know them: the discovered record, whose times
// are stored as whole seconds, with the MIME type and handler classification chose.
struct FileRecordFields : models::FileRecord {
  std::optional<std::string> mime_type{};
  std::optional<std::string> handler{};
};

// The id of the drive whose mount_path equals `mount_path`, unchanged; else a new row ("OTHER"
// type) with the given identity. Commits when it inserts.
std::int64_t get_or_create_drive(Connection& conn, const std::string& mount_path,
                                 const DriveIdentity& identity = {});

// A new "running" scan row; returns its id. Commits.
std::int64_t create_scan(Connection& conn, std::int64_t drive_id, const std::string& root_path,
                         const std::optional<std::string>& config_json = std::nullopt);

// Sets the status (not validated); "complete" stamps completed_at, "paused" paused_at; a given
// summary is stored cut to 500 characters, an absent one keeps the stored one. Commits. A missing
// id changes nothing.
void update_scan_status(Connection& conn, std::int64_t scan_id, const std::string& status,
                        const std::optional<std::string>& error_summary = std::nullopt);

// Stores exactly the given counters and commits; with none given does nothing at all.
void update_scan_stats(Connection& conn, std::int64_t scan_id, const ScanStatsUpdate& stats);

// The file's id: a new "cataloged" row, or the existing (path, drive) row with its scan id, size,
// times, inode, name, extension, MIME type and handler refreshed (created time, status, digests,
// group and error columns kept). Commits when `commit` is set.
std::int64_t write_file_record(Connection& conn, const FileRecordFields& record,
                               bool commit = true);

// Appends a file_errors row (message cut to 500 characters). Never commits: the caller commits it
// with its status update.
void log_file_error(Connection& conn, std::int64_t file_id, std::int64_t scan_id,
                    const std::string& stage, const std::string& error_type,
                    const std::string& error_message, std::int64_t retry_count = 0);

// Stores both digests and the partial flag and sets status "hashed". Commits when `commit` is set.
void update_file_hash(Connection& conn, std::int64_t file_id, const std::string& blake3,
                      const std::string& sha256, bool is_partial_hash, bool commit = true);

// Sets status "io_error" with the stage and the message cut to 500 characters (the error type is
// not stored). Commits when `commit` is set.
void update_file_error_status(Connection& conn, std::int64_t file_id, const std::string& stage,
                              const std::string& error_type, const std::string& error_message,
                              bool commit = true);

// The lowest id of another file with this digest, whatever its status; nothing when none. Read
// only.
std::optional<std::int64_t> find_duplicate_file_id(Connection& conn, const std::string& blake3,
                                                   std::int64_t exclude_file_id);

// The file's path, or nothing. Read only.
std::optional<std::string> get_file_path(Connection& conn, std::int64_t file_id);

struct DuplicateGroupResult {
  std::int64_t group_id = 0;
  bool created = false;
};

// The digest's group, grown by one member of `size_bytes` unless file `file_id` already belongs
// to it (a rescan of a member changes nothing); or a new group of two members. Commits when
// `commit` is set.
DuplicateGroupResult get_or_create_duplicate_group(Connection& conn, const std::string& blake3,
                                                   bool is_partial_hash, std::int64_t size_bytes,
                                                   std::int64_t file_id, bool commit = true);

// Sets the file's duplicate_group_id. Commits when `commit` is set.
void link_file_to_duplicate_group(Connection& conn, std::int64_t file_id, std::int64_t group_id,
                                  bool commit = true);

// What an earlier scan stored of a file it finished.
struct PriorProcessedFile {
  std::string blake3;
  std::string sha256;
  bool is_partial_hash = false;
  std::optional<std::string> mime_type{};
  std::optional<std::string> handler{};
  std::optional<std::int64_t> duplicate_group_id{};
};

// For the row with exactly this path, drive, size and modified time whose processing finished
// (status "extracted": a row left "hashed" by an interrupted scan still needs its extraction) and
// both digests stored (a file whose fingerprinting failed is never unchanged); nothing otherwise.
// Read only.
std::optional<PriorProcessedFile> find_prior_processed_file(Connection& conn,
                                                            const std::string& path,
                                                            std::int64_t drive_id,
                                                            std::int64_t size_bytes,
                                                            std::int64_t modified_at);

// Replaces the file's whole metadata row with the known columns of `columns` (others dropped
// silently; unnamed columns become null, confidence 0.0), leaving the file out of the full-text
// index until index_file_text. Commits when `commit` is set.
void write_file_metadata(Connection& conn, std::int64_t file_id, const Json& columns,
                         bool commit = true);

// How many full-text segments of one size fts_index gathers before merging them (FTS5's
// "automerge", 4 when never set). Wider merges rewrite the index fewer times while a scan writes
// files in bulk; a search then reads a few more segments.
inline constexpr int kFtsAutomerge = 8;
// Sets fts_index's automerge to kFtsAutomerge when it holds another value, and commits; nothing
// is written when it holds that value already. Throws SqliteError.
void set_fts_automerge(Connection& conn);

// A file's whole metadata row, built ahead of the write (on any thread) from its record.
struct FileMetadataRow {
  std::string sql;
  Params values;                     // the file id, then one value per column
  std::vector<const char*> columns;  // the column of each value after the file id
};
// The row that replaces file `file_id`'s whole metadata row with `metadata`, whose members it
// takes: every column named, NULL for an empty member, confidence 0.0 when empty. Touches no
// connection.
FileMetadataRow prepare_file_metadata(std::int64_t file_id, models::FileMetadata&& metadata);
// Writes a prepared row, leaving the file out of the full-text index until index_file_text.
// Commits when `commit` is set.
void write_file_metadata(Connection& conn, const FileMetadataRow& row, bool commit = true);

// The most prepared rows write_file_metadata_rows() writes in one statement.
inline constexpr std::size_t kMetadataRowsBatch = 64;

// Writes prepared rows in their order, as write_file_metadata would one by one (a later row of a
// file replaces an earlier one), in statements of up to kMetadataRowsBatch rows. The rows' values
// are lent to the statements and given back, also when a write fails. Never commits.
void write_file_metadata_rows(Connection& conn, const std::vector<FileMetadataRow*>& rows);

// Updates only the named known columns, creating a bare row first when none exists; with no known
// column does nothing. Commits when `commit` is set and a known column was given.
void update_file_metadata_columns(Connection& conn, std::int64_t file_id, const Json& columns,
                                  bool commit = true);

// Sets status "extracted", extracted_at now and extracted_scan_id to the row's scan id, and clears
// the count of failed extraction attempts (retry_count). Commits when `commit` is set.
void update_file_extracted_status(Connection& conn, std::int64_t file_id, bool commit = true);

// The most files update_files_extracted_status() sets in one statement.
inline constexpr std::size_t kExtractedStatusBatch = 256;

// update_file_extracted_status for each of `file_ids` (any number), with one extracted_at for all,
// in statements of up to kExtractedStatusBatch rows. Never commits.
void update_files_extracted_status(Connection& conn, const std::vector<std::int64_t>& file_ids);

// Puts file `file_id` into the full-text index with its name and its metadata row's text as
// stored (empty texts without a metadata row), unless it is indexed already; nothing for a file the
// catalog does not hold. An indexed file's text follows every later change of those rows by
// itself, but writing its metadata row afresh (write_file_metadata) takes it out of the index
// until this is called again. Never commits.
void index_file_text(Connection& conn, std::int64_t file_id);

// Files of the scan left "extracted", "hashed" or "unsupported" without being extracted by it.
// Read only; any failure yields 0.
std::int64_t count_unchanged_files(Connection& conn, std::int64_t scan_id);

// Files rows that scan `scan_id` added to the catalog (new rows, not those it found again). Read
// only; any failure yields 0.
std::int64_t count_added_files(Connection& conn, std::int64_t scan_id);

// A file's id and path.
struct FilePath {
  std::int64_t id = 0;
  std::string path;
};

// Up to `limit` live file paths of the drive with an id above `after_id`, by id. Read only;
// throws SqliteError.
std::vector<FilePath> live_file_paths_after(Connection& conn, std::int64_t drive_id,
                                            std::int64_t after_id, std::int64_t limit);

// What a scan's file rows say of it: "extracted_now" the extracted files this scan read (not the
// unchanged ones), "errored" every file that was not read (time-outs included), "timed_out" the
// time-outs among them and "retry_next" those the next scan tries again.
struct ScanCounts {
  std::int64_t discovered = 0;
  std::int64_t classified = 0;
  std::int64_t hashed = 0;
  std::int64_t extracted = 0;
  std::int64_t errored = 0;
  std::int64_t skipped = 0;
  std::int64_t duplicate_groups = 0;
  std::int64_t unchanged = 0;
  std::int64_t extracted_now = 0;
  std::int64_t timed_out = 0;
  std::int64_t retry_next = 0;
};

// The counts over the scan's file rows. Read only.
ScanCounts query_scan_counts(Connection& conn, std::int64_t scan_id);

// After a complete walk: sets "removed" on every live file of the drive whose path is not among
// `seen_paths` (exact text) and returns their ids in ascending order. Commits its own transaction;
// on failure rolls it back and rethrows, so nothing is half-marked.
std::vector<std::int64_t> mark_files_missing(Connection& conn, std::int64_t drive_id,
                                             const std::vector<std::string>& seen_paths);
std::vector<std::int64_t> mark_files_missing(Connection& conn, std::int64_t drive_id,
                                             const std::unordered_set<std::string>& seen_paths);
std::vector<std::int64_t> mark_files_missing(Connection& conn, std::int64_t drive_id,
                                             const std::set<std::string>& seen_paths);

// mark_files_missing with the paths that scan `scan_id` recorded on the drive as the seen set,
// plus `also_seen` (files the walk listed but could not record); the recorded paths are matched
// in the catalog, never loaded. Same result, commit and failure rule.
std::vector<std::int64_t> mark_unseen_files_missing(Connection& conn, std::int64_t drive_id,
                                                    std::int64_t scan_id,
                                                    const std::vector<std::string>& also_seen);

}  // namespace lumatrove::db
