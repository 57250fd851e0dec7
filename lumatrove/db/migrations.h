// The numbered migrations of the catalog schema and their runner.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// Migration number (from 2) to its script.
const std::map<int, std::string_view>& MIGRATIONS();

// The larger of the base script's version and the highest migration number.
int newest_schema_version();

// Runs, in ascending order, every migration above the recorded maximum. Each migration runs in its
// own write transaction together with the row that records it, so it applies whole or not at all;
// a "duplicate column name" failure counts as applied (the rest of that script is skipped). Any
// other failure rolls the migration back and throws it. Commits.
void apply_migrations(Connection& conn);

// The statement that puts file `id` (an SQL expression, which may go on with further conditions on
// `f`, the file's row) into the full-text index with the text the index's view reads for it. The
// index's triggers and index_file_text share it.
std::string fts_put_sql(const std::string& id);

}  // namespace lumatrove::db
