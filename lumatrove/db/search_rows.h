// The result row of one file as the command-line search shows it, fetched with optional filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::db {

// Conditions a file must meet; each is optional.
struct FileRowFilters {
  std::optional<std::int64_t> repository_id;
  std::optional<std::string> status;
  // A predicate over "f.mime_type" (program text, such as search::sql_type_include builds) and
  // its bound parameters.
  std::optional<std::string> type_predicate;
  Params type_params;
  std::optional<std::int64_t> modified_after;   // inclusive, epoch seconds
  std::optional<std::int64_t> modified_before;  // exclusive
};

// The row {file_id, filename, path, size_bytes, mime_type, modified_at, duplicate_group_id,
// repository_id, repository_name, repository_display_name, repository_type,
// repository_physical_location} of the file when it exists and passes every filter; nothing
// otherwise. A date filter drops files without a modification time; a repository filter drops
// files of other drives (without it a file without a drive row still comes back). Reads only;
// throws SqliteError when the query fails.
std::optional<Row> fetch_filtered_file_row(Connection& conn, std::int64_t file_id,
                                           const FileRowFilters& filters);

}  // namespace lumatrove::db
