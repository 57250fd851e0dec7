// The catalog reads the web server makes to reach a file, its drive or its thumbnail: typed rows,
// each query once.
//
// Every function takes an open catalog connection first and throws SqliteError on a database
// failure. None commits unless it says so. Not thread-safe beyond the connection's own rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// Whether a drive row with this id exists.
bool drive_exists(Connection& conn, std::int64_t drive_id);

// What the drive of each repository says of its place, for every drive row.
struct DriveReach {
  std::int64_t id = 0;
  bool connected = false;  // is_connected holds a true value
  bool seen = false;       // last_seen_at holds a value
  std::optional<std::string> mount_path;
  std::optional<std::string> repository_type;
  std::optional<std::string> image_path;
};
std::vector<DriveReach> list_drive_places(Connection& conn);

// A file and what its drive row says of its reach: the source a route reads.
struct FileSource {
  std::string path;  // "" when none is recorded
  std::optional<std::string> mime_type;
  std::optional<std::string> status;
  std::optional<bool> drive_connected;  // nothing when is_connected is null
  bool drive_seen = false;              // last_seen_at holds a true value
  std::string mount_path;               // "" when none is recorded
};
// The file's source, or nothing when the file or its drive row is missing.
std::optional<FileSource> get_file_source(Connection& conn, std::int64_t file_id);

// A drive as the open routes show it. The name is the display name, else the label, else the
// mount path (empty texts skipped).
struct OpenDrive {
  std::int64_t repository_id = 0;
  std::optional<std::string> mount_path;
  bool connected = false;                  // is_connected holds a true value
  bool seen = false;                       // last_seen_at holds a value
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::string> repository_name;
};
std::optional<OpenDrive> get_open_drive(Connection& conn, std::int64_t drive_id);

// A file with its drive, for the open routes; nothing when either row is missing.
struct OpenFile {
  std::int64_t file_id = 0;
  std::optional<std::string> path;
  OpenDrive drive;
};
std::optional<OpenFile> get_open_file(Connection& conn, std::int64_t file_id);

// The drives of up to `limit` live files below `folder` (either separator), in the order the
// files came, each drive once; only that repository's when given.
std::vector<std::int64_t> drives_holding_folder(Connection& conn, const std::string& folder,
                                                std::optional<std::int64_t> repository_id,
                                                int limit);

// The live members of these duplicate groups that have a thumbnail, by group, path and id.
struct ThumbnailedMember {
  std::int64_t group_id = 0;
  std::int64_t file_id = 0;
};
std::vector<ThumbnailedMember> list_thumbnailed_group_members(
    Connection& conn, const std::vector<std::int64_t>& group_ids);

// A file's thumbnail and what checking its orientation needs; nothing without a metadata row.
// Throws SqliteError on a catalog from before preview states were kept.
struct ThumbnailRecord {
  std::optional<std::string> thumbnail_path;
  std::optional<std::int64_t> exif_orientation;
  std::optional<std::int64_t> photo_width;
  std::optional<std::int64_t> photo_height;
  std::optional<std::string> path;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> engine_version;  // of the preview's engine; nothing when unrecorded
};
std::optional<ThumbnailRecord> get_thumbnail_record(Connection& conn, std::int64_t file_id);
// The thumbnail path alone, which every catalog holds.
std::optional<std::string> get_thumbnail_path(Connection& conn, std::int64_t file_id);

// The newest file id with this exact file name, or nothing.
std::optional<std::int64_t> newest_file_named(Connection& conn, const std::string& filename);

// Stores a resolved place on the file's metadata row, and the location text where none is
// stored yet. Opens the transaction; the caller commits.
void store_file_place(Connection& conn, std::int64_t file_id, const std::string& place_record,
                      const std::optional<std::string>& location_text);

}  // namespace lumatrove::db
