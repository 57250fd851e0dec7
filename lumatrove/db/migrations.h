// The migration runner under its own name; the migrations themselves live with the schema.
#pragma once

#include "lumatrove/db/schema.h"

namespace lumatrove::db {

// See _apply_migrations.
inline void apply_migrations(Connection& conn) { _apply_migrations(conn); }

}  // namespace lumatrove::db
