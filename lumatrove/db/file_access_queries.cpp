// Typed reads of files, drives and thumbnails for the web server's routes.
#include "lumatrove/db/file_access_queries.h"

#include <algorithm>

#include "lumatrove/db/overview_queries.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

namespace {

// A value's truth as the catalog's flags are read: null, 0, 0.0 and empty texts or blobs are false.
bool truthy(const RowCursor& row, int column) {
  if (row.is_null(column)) return false;
  if (const auto n = row.integer(column)) return *n != 0;
  if (const auto x = row.number(column)) return *x != 0.0;
  if (const auto t = row.text(column)) return !t->empty();
  // Reached only by a value that is not null and was not read as an integer, number or text. A
  // blob counts as true when it holds at least one byte; anything else left over is true.
  const Json value = row.value(column);
  return value.is_binary() ? !value.get_binary().empty() : true;
}

// Keeps null and empty text apart: a null column gives nothing, a stored '' gives an empty string.
// The result is an owned copy, so it may outlive the row.
std::optional<std::string> optional_text(const RowCursor& row, int column) {
  const auto text = row.text(column);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// For fields whose readers need no difference between null and empty text: both come back as "".
std::string text_or_empty(const RowCursor& row, int column) {
  return std::string(row.text(column).value_or(""));
}

// open_drive_at reads these columns by position, so their order and number must change together
// with it. NULLIF turns an empty name into null so that COALESCE moves on: display_name '' with
// label 'Photos' gives 'Photos'. The mount path, last in line, is not wrapped, so an empty one
// comes through as ''.
constexpr const char* kOpenDriveColumns =
    "d.id, d.mount_path, d.is_connected, d.last_seen_at,"
    " COALESCE(NULLIF(d.display_name, ''), NULLIF(d.label, ''), d.mount_path)";

// The five drive columns from `first` on.
OpenDrive open_drive_at(const RowCursor& row, int first) {
  OpenDrive drive;
  drive.repository_id = row.integer(first).value_or(0);
  drive.mount_path = optional_text(row, first + 1);
  drive.connected = truthy(row, first + 2);
  // Tests for null only, so a last_seen_at of 0 still counts as seen here, unlike drive_seen in
  // get_file_source, where 0 is false.
  drive.seen = !row.is_null(first + 3);
  drive.last_seen_at = row.integer(first + 3);
  drive.repository_name = optional_text(row, first + 4);
  return drive;
}

}  // namespace

// Selects a constant, as only the presence of a row matters: one row means the drive exists, an
// empty result means it does not.
bool drive_exists(Connection& conn, std::int64_t drive_id) {
  return !conn.integer_column("SELECT 1 FROM drives WHERE id = ?", {drive_id}).empty();
}

std::vector<DriveReach> list_drive_places(Connection& conn) {
  std::vector<DriveReach> out;
  conn.for_each_cursor(
      "SELECT id, is_connected, last_seen_at, mount_path, repository_type, image_path FROM drives",
      {}, [&](const RowCursor& row) {
        DriveReach place;
        place.id = row.integer(0).value_or(0);
        place.connected = truthy(row, 1);
        place.seen = !row.is_null(2);
        place.mount_path = optional_text(row, 3);
        place.repository_type = optional_text(row, 4);
        place.image_path = optional_text(row, 5);
        out.push_back(std::move(place));
      });
  return out;
}

// The inner join yields no row when either the file or its drive is gone, so the callback never
// runs and the result stays empty. Removed files are not filtered out; the caller has the status
// to judge by.
std::optional<FileSource> get_file_source(Connection& conn, std::int64_t file_id) {
  std::optional<FileSource> out;
  conn.for_each_cursor(
      "SELECT f.path, f.mime_type, f.status, d.is_connected, d.last_seen_at, d.mount_path "
      "FROM files f JOIN drives d ON d.id = f.drive_id WHERE f.id = ?",
      {file_id}, [&](const RowCursor& row) {
        if (out) return;
        FileSource source;
        source.path = text_or_empty(row, 0);
        source.mime_type = optional_text(row, 1);
        source.status = optional_text(row, 2);
        // Left unset on null, so that a caller can tell an unknown connection state from a drive
        // recorded as disconnected.
        if (!row.is_null(3)) source.drive_connected = truthy(row, 3);
        source.drive_seen = truthy(row, 4);
        source.mount_path = text_or_empty(row, 5);
        out = std::move(source);
      });
  return out;
}

std::optional<OpenDrive> get_open_drive(Connection& conn, std::int64_t drive_id) {
  std::optional<OpenDrive> out;
  conn.for_each_cursor(std::string("SELECT ") + kOpenDriveColumns + " FROM drives d WHERE d.id = ?",
                       {drive_id}, [&](const RowCursor& row) {
                         if (!out) out = open_drive_at(row, 0);
                       });
  return out;
}

std::optional<OpenFile> get_open_file(Connection& conn, std::int64_t file_id) {
  std::optional<OpenFile> out;
  conn.for_each_cursor(std::string("SELECT f.id, f.path, ") + kOpenDriveColumns +
                           " FROM files f JOIN drives d ON d.id = f.drive_id WHERE f.id = ?",
                       {file_id}, [&](const RowCursor& row) {
                         if (out) return;
                         OpenFile file;
                         file.file_id = row.integer(0).value_or(0);
                         file.path = optional_text(row, 1);
                         // The file's id and path take columns 0 and 1, so the drive's five
                         // columns start at 2. Another file column put before them must move this
                         // offset as well.
                         file.drive = open_drive_at(row, 2);
                         out = std::move(file);
                       });
  return out;
}

std::vector<std::int64_t> drives_holding_folder(Connection& conn, const std::string& folder,
                                                std::optional<std::int64_t> repository_id,
                                                int limit) {
  // Escaped so that '%' and '_' in a folder name match only themselves; unescaped, "a_b" would
  // also match files below "axb".
  const std::string escaped = like_escape(folder);
  std::string sql =
      "SELECT drive_id FROM files WHERE status != 'removed'"
      " AND (path LIKE ? ESCAPE '\\' OR path LIKE ? ESCAPE '\\')";
  // The separator before the wildcard keeps "/a/bc" out of a search for "/a/b". The second pattern
  // ends in two backslashes and '%': under ESCAPE the pair stands for one literal backslash, and
  // the '%' stays a wildcard.
  Params params = {escaped + "/%", escaped + "\\\\%"};
  if (repository_id) {
    sql += " AND drive_id = ?";
    // Values are bound by position, so the repository id has to go in before the limit, as in the
    // SQL text.
    params.emplace_back(*repository_id);
  }
  // The limit counts files, not drives: with limit 2 and files on drives 3, 3, 1 only drive 3 is
  // found. Without an ORDER BY, which files fall within it is up to SQLite.
  sql += " LIMIT ?";
  params.emplace_back(limit);
  std::vector<std::int64_t> drives;
  for (const std::int64_t id : conn.integer_column(sql, params)) {
    // Drops repeats but keeps the order of first appearance: 3, 1, 3 becomes 3, 1.
    if (std::find(drives.begin(), drives.end(), id) == drives.end()) drives.push_back(id);
  }
  return drives;
}

std::vector<ThumbnailedMember> list_thumbnailed_group_members(
    Connection& conn, const std::vector<std::int64_t>& group_ids) {
  std::vector<ThumbnailedMember> out;
  if (group_ids.empty()) return out;
  // Each id becomes one bound parameter, matched by one placeholder below, so the length of the
  // list counts against SQLite's parameter limit.
  const Params params(group_ids.begin(), group_ids.end());
  conn.for_each_cursor(
      "SELECT f.duplicate_group_id, f.id FROM files f JOIN file_metadata m ON m.file_id = f.id"
      " WHERE f.duplicate_group_id IN (" +
          placeholders(group_ids.size()) +
          ") AND f.status != 'removed'"
          " AND m.thumbnail_path IS NOT NULL AND m.thumbnail_path != ''"
          " ORDER BY f.duplicate_group_id, f.path, f.id",
      params, [&](const RowCursor& row) {
        out.push_back({row.integer(0).value_or(0), row.integer(1).value_or(0)});
      });
  return out;
}

std::optional<ThumbnailRecord> get_thumbnail_record(Connection& conn, std::int64_t file_id) {
  std::optional<ThumbnailRecord> out;
  // preview_state is joined with LEFT JOIN so that a file without a preview state still gives a
  // record, with engine_version null. The join to files is an inner one: a metadata row whose file
  // is gone gives nothing.
  conn.for_each_cursor(
      "SELECT fm.thumbnail_path, fm.exif_orientation, fm.photo_width, fm.photo_height, "
      "f.path, f.mime_type, ps.engine_version FROM file_metadata fm "
      "JOIN files f ON f.id = fm.file_id LEFT JOIN preview_state ps ON ps.file_id = fm.file_id "
      "WHERE fm.file_id = ?",
      {file_id}, [&](const RowCursor& row) {
        if (out) return;
        ThumbnailRecord record;
        record.thumbnail_path = optional_text(row, 0);
        record.exif_orientation = row.integer(1);
        record.photo_width = row.integer(2);
        record.photo_height = row.integer(3);
        record.path = optional_text(row, 4);
        record.mime_type = optional_text(row, 5);
        record.engine_version = row.integer(6);
        out = std::move(record);
      });
  return out;
}

std::optional<std::string> get_thumbnail_path(Connection& conn, std::int64_t file_id) {
  std::optional<std::string> out;
  conn.for_each_cursor("SELECT thumbnail_path FROM file_metadata WHERE file_id = ?", {file_id},
                       [&](const RowCursor& row) {
                         // A null path and a missing metadata row both end as nothing; the caller
                         // cannot tell them apart.
                         if (!out) out = optional_text(row, 0);
                       });
  return out;
}

std::optional<std::int64_t> newest_file_named(Connection& conn, const std::string& filename) {
  std::optional<std::int64_t> out;
  // MAX without GROUP BY always gives exactly one row, holding null when no name matches, so the
  // callback needs no guard against further rows. Removed files count too.
  conn.for_each_cursor("SELECT MAX(id) FROM files WHERE filename = ?", {filename},
                       [&](const RowCursor& row) { out = row.integer(0); });
  return out;
}

void store_file_place(Connection& conn, std::int64_t file_id, const std::string& place_record,
                      const std::optional<std::string>& location_text) {
  // The place is overwritten on every call, while COALESCE keeps a location text already there,
  // even an empty one, since only null gives way. Without a location text a null is bound, which
  // leaves gps_location as it was. A file without a metadata row is not given one: the update then
  // changes nothing and raises no error.
  conn.execute(
      "UPDATE file_metadata SET location_place = ?, gps_location = COALESCE(gps_location, ?)"
      " WHERE file_id = ?",
      {place_record, location_text ? Json(*location_text) : Json(), file_id});
}

}  // namespace lumatrove::db
