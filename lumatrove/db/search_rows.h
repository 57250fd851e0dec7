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

// One file with its drive's names and type, as the command-line search shows it.
struct FilteredFileRow {
  std::int64_t file_id = 0;
  std::string filename;
  std::string path;
  std::int64_t size_bytes = 0;
  std::optional<std::string> mime_type{};
  std::optional<std::int64_t> modified_at{};
  std::optional<std::int64_t> duplicate_group_id{};
  std::int64_t repository_id = 0;  // the file's drive id, also when its drive row is gone
  // The drive's label, display name, type and location; nothing without a drive row.
  std::optional<std::string> repository_name{};
  std::optional<std::string> repository_display_name{};
  std::optional<std::string> repository_type{};
  std::optional<std::string> repository_physical_location{};
};

// The file when it exists and passes every filter; nothing otherwise. A date filter drops files
// without a modification time; a repository filter drops files of other drives (without it a
// file without a drive row still comes back). Reads only; throws SqliteError when the query
// fails.
std::optional<FilteredFileRow> fetch_filtered_file_row(Connection& conn, std::int64_t file_id,
                                                       const FileRowFilters& filters);

}  // namespace lumatrove::db
