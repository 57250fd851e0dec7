// Repository queries: the user's description of a drive, listing and sorting, statistics, the
// presence record, re-basing paths after a volume moved, and the detail of one file.
//
// Every operation takes an open catalog connection first. Writes commit at once. Database
// failures throw SqliteError. Reads give typed records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// Repository orders by sort key; the key set and the default.
inline constexpr std::array<const char*, 4> kRepoSortKeys = {"name", "files", "size", "last_scan"};
inline constexpr const char* kRepoDefaultSort = "name";

// The optional fields of get_or_create_repository; absent fields are left alone.
struct RepositoryFields {
  std::optional<std::string> name{};  // stored as the drive's label
  // Absent: a new row gets "OTHER" and an existing row keeps its type.
  std::optional<std::string> repository_type{};
  std::optional<std::string> filesystem{};
  std::optional<std::string> serial_number{};
  std::optional<std::string> volume_uuid{};
  std::optional<std::int64_t> total_bytes{};
  std::optional<std::string> display_name{};
  std::optional<std::string> description{};
  std::optional<std::string> physical_location{};
  std::optional<std::string> appearance_notes{};
};

// The descriptive fields of update_repository_metadata; an empty text clears, absent leaves.
struct RepositoryMetadata {
  std::optional<std::string> display_name{};
  std::optional<std::string> description{};
  std::optional<std::string> physical_location{};
  std::optional<std::string> appearance_notes{};
  std::optional<std::string> image_path{};
  std::optional<std::string> name{};  // the drive's label
};

// One row of the repositories view: a drive with its description, presence and live totals.
struct RepositoryRow {
  std::int64_t repository_id = 0;
  std::optional<std::string> name{};  // the drive's label
  std::optional<std::string> display_name{};
  std::optional<std::string> description{};
  std::optional<std::string> physical_location{};
  std::optional<std::string> appearance_notes{};
  std::optional<std::string> image_path{};
  std::string type;
  std::optional<std::string> root_path{};
  std::optional<std::string> filesystem{};
  std::optional<std::string> serial_number{};
  std::optional<std::string> volume_uuid{};
  std::optional<std::int64_t> total_bytes{};
  std::int64_t created_time = 0;
  std::int64_t is_connected = 0;
  std::optional<std::int64_t> last_seen_at{};
  std::optional<std::string> volume_name{};
  std::optional<std::int64_t> last_scan_time{};
  std::optional<std::int64_t> last_completed_scan_at{};
  std::int64_t total_files = 0;
  std::int64_t total_size_bytes = 0;
};

// A repository with its status word (see derive_repository_status).
struct RepositoryStatusRow {
  RepositoryRow repository;
  std::string status;
};

// A drive's live-file statistics; the last complete scan's end is both of the two scan times.
struct RepositoryStats {
  std::int64_t repository_id = 0;
  std::int64_t total_files = 0;
  std::int64_t total_size_bytes = 0;
  std::optional<std::int64_t> last_completed_scan_at{};
  std::int64_t extracted_files = 0;
  std::int64_t errored_files = 0;
  std::int64_t skipped_files = 0;
};

// A drive's folder on its volume, as recorded.
struct DrivePlace {
  std::int64_t id = 0;
  std::optional<std::string> mount_path{};
  std::optional<std::string> volume_uuid{};
  std::optional<std::string> path_in_volume{};
};

// What the catalog recorded of a drive's identity and place, and whether it still holds a live
// file.
struct DriveRecord {
  std::optional<std::string> volume_uuid{};
  std::optional<std::string> serial_number{};
  std::optional<std::string> volume_name{};
  std::optional<std::int64_t> root_device{};
  std::optional<std::int64_t> root_inode{};
  std::optional<std::string> path_in_volume{};
  bool has_live_files = false;
};

// A row of a table read whole: each column's name in the table's own order and its value as
// stored. Catalogs migrated from older versions hold some columns in another order than new ones,
// so the order is the catalog's.
struct ColumnRecord {
  std::vector<std::pair<std::string, Value>> columns;
  // The value of the named column; nothing when the record has no such column.
  const Value* find(std::string_view name) const;
};

// A copy of a file in its duplicate group, with its drive's display name and status.
struct DuplicateMember {
  std::int64_t file_id = 0;
  std::string path;
  std::string status;
  std::int64_t repository_id = 0;
  std::optional<std::string> repository_name{};
  std::string repository_status;
};

// The file's duplicate group and every member whose drive row exists, removed ones included.
struct FileDuplicates {
  Value duplicate_group_id;
  std::vector<DuplicateMember> members;
};

// The file's preview record.
struct FilePreviewState {
  std::string state;
  std::optional<std::string> engine{};
  std::optional<std::int64_t> engine_version{};
  std::optional<std::string> error_category{};
  std::optional<std::string> error_message{};
  std::optional<std::string> attempted_at{};
  std::optional<std::string> completed_at{};
  std::int64_t retry_count = 0;
};

// Everything the catalog knows of one file.
struct FileDetail {
  ColumnRecord file;
  std::optional<RepositoryRow> repository{};  // nothing when its drive row is gone
  std::optional<ColumnRecord> metadata{};
  std::optional<FileDuplicates> duplicates{};  // nothing when the file is in no group
  std::optional<FilePreviewState> preview_state{};
};

// The id of the drive at exactly `root_path`. An existing row gets the given type and descriptive
// fields (its identity columns are kept); otherwise a new row is inserted. Commits. Throws
// ValueError for a type outside RepositoryType, before touching the catalog.
std::int64_t get_or_create_repository(Connection& conn, const std::string& root_path,
                                      const RepositoryFields& fields = {});

// Sets the type and commits. Throws ValueError for a bad type, LookupError for a missing id.
void set_repository_type(Connection& conn, std::int64_t repository_id,
                         const std::string& repository_type);

// Updates exactly the given columns and commits. Throws ValueError when nothing is given,
// LookupError for a missing id.
void update_repository_metadata(Connection& conn, std::int64_t repository_id,
                                const RepositoryMetadata& metadata);

// The repositories view row, or nothing. Read only.
std::optional<RepositoryRow> get_repository(Connection& conn, std::int64_t repository_id);

// Every view row by created_time ascending. Read only.
std::vector<RepositoryRow> list_repositories(Connection& conn);

// The statistics over the drive's live files and complete scans; nothing for a missing drive.
// Read only.
std::optional<RepositoryStats> get_repository_stats(Connection& conn, std::int64_t repository_id);

// Every view row in the order of `sort_by`. Throws ValueError for a key outside kRepoSortKeys.
std::vector<RepositoryRow> list_repositories_sorted(Connection& conn,
                                                    const std::string& sort_by = kRepoDefaultSort);

// Connected: is_connected 1, last_seen_at now and the volume name when given. Not connected:
// is_connected 0 only. Commits. Throws LookupError for a missing id.
void update_repository_presence(Connection& conn, std::int64_t repository_id, bool connected,
                                const std::optional<std::string>& volume_name = std::nullopt);

// "ONLINE" when connected, else "OFFLINE" when seen before, else "MISSING". Throws LookupError
// for a missing id.
std::string repository_status(Connection& conn, std::int64_t repository_id);

// Every view row ONLINE first, then OFFLINE, then MISSING, each by display label, with its
// status. Read only.
std::vector<RepositoryStatusRow> list_repositories_with_status(Connection& conn);

// Clears every drive's connected flag; returns the rows changed. Commits.
std::int64_t mark_all_repositories_disconnected(Connection& conn);

// Fills the drive's volume uuid and serial number where they are still null; a recorded identity
// is never overwritten. Commits. A missing id changes nothing.
void update_drive_identity(Connection& conn, std::int64_t drive_id,
                           const std::optional<std::string>& volume_uuid = std::nullopt,
                           const std::optional<std::string>& serial_number = std::nullopt);

// Moves the drive to `new_mount_path`, re-basing each of its file paths that begins with the old
// mount path; returns how many paths changed. One transaction: on failure it is rolled back and
// the error rethrown. Throws LookupError for a missing drive.
std::int64_t relocate_drive(Connection& conn, std::int64_t drive_id,
                            const std::string& new_mount_path);

// Where a drive's folder was last confirmed to be that drive: the folder's device and inode, and
// its path inside its volume (an absent one leaves the stored one). Commits. A missing id changes
// nothing.
void record_drive_place(Connection& conn, std::int64_t drive_id, std::int64_t root_device,
                        std::int64_t root_inode,
                        const std::optional<std::string>& path_in_volume = std::nullopt);

// The drives recorded on the volume `volume_uuid` with their folder at `path_in_volume` inside
// it, by id. Read only.
std::vector<DrivePlace> drives_at_volume_place(Connection& conn, const std::string& volume_uuid,
                                               const std::string& path_in_volume);

// Every drive with a recorded volume uuid, by id. Read only.
std::vector<DrivePlace> drives_with_volume_uuid(Connection& conn);

// The drive's record; nothing when the catalog holds no such drive. Read only.
std::optional<DriveRecord> read_drive_record(Connection& conn, std::int64_t drive_id);

// Whether a drive is recorded at exactly this mount path. Read only.
bool drive_recorded_at(Connection& conn, const std::string& mount_path);

// The file's detail, or nothing. A failure reading the preview state (a catalog made before
// previews) gives no preview state. Read only.
std::optional<FileDetail> get_file_detail(Connection& conn, std::int64_t file_id);

// The status word of a connected flag and last-seen time.
std::string derive_repository_status(bool is_connected, bool seen_before);

}  // namespace lumatrove::db
