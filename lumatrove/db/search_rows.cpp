// One query per file: the file joined to its drive, with the filters as bound conditions.
#include "lumatrove/db/search_rows.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

std::optional<Row> fetch_filtered_file_row(Connection& conn, std::int64_t file_id,
                                           const FileRowFilters& filters) {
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
  if (filters.type_predicate) {
    sql += " AND " + *filters.type_predicate;
    params.insert(params.end(), filters.type_params.begin(), filters.type_params.end());
  }
  if (filters.modified_after) {
    sql += " AND f.modified_at IS NOT NULL AND f.modified_at >= ?";
    params.push_back(*filters.modified_after);
  }
  if (filters.modified_before) {
    sql += " AND f.modified_at IS NOT NULL AND f.modified_at < ?";
    params.push_back(*filters.modified_before);
  }
  return conn.query_one(sql, params);
}

}  // namespace lumatrove::db
