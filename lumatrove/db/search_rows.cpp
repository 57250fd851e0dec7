// One query per file: the file joined to its drive, with the filters as bound conditions.
#include "lumatrove/db/search_rows.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

// Builds one statement from the filters that are set. Each adds its text and its value in the same
// branch, because the values are bound by position; a new filter must keep that pairing. Nothing
// is returned both for an unknown id and for a file that a filter rejects.
std::optional<FilteredFileRow> fetch_filtered_file_row(Connection& conn, std::int64_t file_id,
                                                       const FileRowFilters& filters) {
  // The order of the columns is the order of the indexes read at the end. The repository id comes
  // from the file, not the drive, so it is there even when the left join finds no drive.
  std::string sql =
      "SELECT f.id AS file_id, f.filename AS filename, f.path AS path, "
      "f.size_bytes AS size_bytes, f.mime_type AS mime_type, f.modified_at AS modified_at, "
      "f.duplicate_group_id AS duplicate_group_id, f.drive_id AS repository_id, "
      "d.label AS repository_name, d.display_name AS repository_display_name, "
      "d.repository_type AS repository_type, "
      "d.physical_location AS repository_physical_location "
      "FROM files f ";
  // An inner join drops files of other drives when a repository is asked for; otherwise a file
  // without a drive row still comes back.
  sql += filters.repository_id ? "JOIN" : "LEFT JOIN";
  sql += " drives d ON d.id = f.drive_id WHERE f.id = ?";
  Params params = {file_id};
  if (filters.repository_id) {
    sql += " AND d.id = ?";
    params.push_back(*filters.repository_id);
  }
  if (filters.status) {
    sql += " AND f.status = ?";
    params.push_back(*filters.status);
  }
  // The predicate goes in as it stands, so one with a top-level OR must bring its own parentheses
  // to stay within the AND chain.
  if (filters.type_predicate) {
    sql += " AND " + *filters.type_predicate;
    params.insert(params.end(), filters.type_params.begin(), filters.type_params.end());
  }
  if (filters.modified_after) {
    sql += " AND f.modified_at IS NOT NULL AND f.modified_at >= ?";
    params.push_back(*filters.modified_after);
  }
  // Together with the filter above this gives a half-open range: after 100 and before 200 keeps
  // times 100 and 199 but not 200, so adjoining ranges share no file.
  if (filters.modified_before) {
    sql += " AND f.modified_at IS NOT NULL AND f.modified_at < ?";
    params.push_back(*filters.modified_before);
  }
  Statement statement = conn.prepare(sql);
  statement.bind_each(params);
  if (!statement.step()) return std::nullopt;
  const Statement::Row r = statement.row();
  return FilteredFileRow{.file_id = r.int64(0),
                         .filename = r.text(1),
                         .path = r.text(2),
                         .size_bytes = r.int64(3),
                         .mime_type = r.optional_text(4),
                         .modified_at = r.optional_int64(5),
                         .duplicate_group_id = r.optional_int64(6),
                         .repository_id = r.int64(7),
                         .repository_name = r.optional_text(8),
                         .repository_display_name = r.optional_text(9),
                         .repository_type = r.optional_text(10),
                         .repository_physical_location = r.optional_text(11)};
}

}  // namespace lumatrove::db
