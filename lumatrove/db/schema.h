// The catalog's file format (base script, numbered migrations, preview tables) and how it is applied.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// The base script; every statement in it is "if not exists".
extern const std::string_view SCHEMA_V1;
// The version recorded for the base script.
inline constexpr int SCHEMA_VERSION = 1;
// Migration number (2 to 21) to its script.
const std::map<int, std::string_view>& MIGRATIONS();
// The larger of SCHEMA_VERSION and the highest migration number (21).
int newest_schema_version();
// Creates the preview tables and their indexes, each only if absent, in their final form.
extern const std::string_view PREVIEW_TABLES_SQL;

// Brings the catalog to the current schema: base script, version 1 row, migrations, column guard,
// preview-table guard. Idempotent; on a current catalog it records and alters nothing. Commits.
// Throws SqliteError from the base script, a failed migration or a failed column addition. Safe
// to run from several processes on the same new catalog at once.
void apply_schema(Connection& conn);

// The highest recorded version, 0 when none. Throws SqliteError ("no such table: schema_version")
// on a file without the table.
int get_schema_version(Connection& conn);

// Runs, in ascending order, every migration above the recorded maximum. Each migration runs in its
// own write transaction together with the row that records it, so it applies whole or not at all;
// a "duplicate column name" failure counts as applied (the rest of that script is skipped). Any
// other failure rolls the migration back and throws it. Commits.
void _apply_migrations(Connection& conn);

// Adds `column` with `definition` to `table` unless present; true when it was added. Commits.
// The three names are the program's own constants, never input. Throws SqliteError on failure.
bool _ensure_column(Connection& conn, std::string_view table, std::string_view column,
                    std::string_view definition);

// Adds every late column a catalog may lack whatever its recorded version says; index creations
// that fail are ignored. Throws SqliteError when a column cannot be added.
void _ensure_schema_columns(Connection& conn);

// Creates missing preview tables and the prior_state column. Never throws.
void _ensure_preview_tables(Connection& conn) noexcept;

}  // namespace lumatrove::db
