// The numbered migrations of the catalog schema (2 to 37) and their runner.
#pragma once

#include <map>
#include <string_view>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// Migration number (2 to 37) to its script.
const std::map<int, std::string_view>& MIGRATIONS();

// The larger of the base script's version and the highest migration number (37).
int newest_schema_version();

// Runs, in ascending order, every migration above the recorded maximum. Each migration runs in its
// own write transaction together with the row that records it, so it applies whole or not at all;
// a "duplicate column name" failure counts as applied (the rest of that script is skipped). Any
// other failure rolls the migration back and throws it. Commits.
void apply_migrations(Connection& conn);

}  // namespace lumatrove::db
