// The catalog export: repositories, files and duplicate groups as JSON, CSV or Markdown text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/db/connection.h"

namespace lumatrove::catalog_export {

// Which rows an export holds. `repository_id` keeps one drive's repository row, files and the
// duplicate groups with a file on it; `status` keeps files of exactly that stored status (not
// checked against the status vocabulary); `limit` caps the file rows only (below 0 counts as 0).
struct ExportFilter {
  std::optional<std::int64_t> repository_id{};
  std::optional<std::string> status{};
  std::optional<std::int64_t> limit{};
};

// The columns of the CSV export, in order.
inline constexpr std::array<std::string_view, 12> kCsvColumns = {
    "file_id", "repository_id", "repository_type", "filename",
    "path",    "extension",     "size_bytes",      "mime_type",
    "status",  "modified_at",   "handler",         "duplicate_group_id"};

// Each function only reads the catalog (no write, no commit), builds the whole text in memory and
// throws db::SqliteError for whatever the catalog raises. `generated_at` is epoch seconds
// (default: now).

// One object with "generated_at", "summary", "repositories", "files" and "duplicates", indented
// by two blanks, without a final line feed.
std::string export_json(db::Connection& conn, const ExportFilter& filter = {},
                        std::optional<std::int64_t> generated_at = std::nullopt);

// The header line of kCsvColumns, then one line per file (drive id, then path order); every line
// ends with a line feed and null values are empty fields.
std::string export_csv(db::Connection& conn, const ExportFilter& filter = {});

// The report for people: summary, repositories, duplicate groups and the file table, lines
// joined by line feeds without a final one; values are inserted unescaped.
std::string export_markdown(db::Connection& conn, const ExportFilter& filter = {},
                            std::optional<std::int64_t> generated_at = std::nullopt);

}  // namespace lumatrove::catalog_export
