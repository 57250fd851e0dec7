// The schema routine's guards, exposed for tests; callers use apply_schema.
#pragma once

#include <exception>
#include <string_view>

#include "lumatrove/db/connection.h"

namespace lumatrove::db::detail {

// True when `table` has `column`. The names are the program's own constants, never input.
bool has_column(Connection& conn, std::string_view table, std::string_view column);

// True for SQLite's "duplicate column name" failure.
bool is_duplicate_column(const std::exception& e);

// Adds `column` with `definition` to `table` unless present; true when it was added. Commits.
// The three names are the program's own constants, never input. Throws SqliteError on failure.
bool ensure_column(Connection& conn, std::string_view table, std::string_view column,
                   std::string_view definition);

// Adds every late column a catalog may lack whatever its recorded version says; index creations
// that fail are ignored. Throws SqliteError when a column cannot be added.
void ensure_schema_columns(Connection& conn);

// Creates missing preview tables and the prior_state column. Never throws.
void ensure_preview_tables(Connection& conn) noexcept;

}  // namespace lumatrove::db::detail
