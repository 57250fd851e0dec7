// The catalog's file format (base script, preview tables) and the routine that brings a catalog
// to it; the numbered migrations are in migrations.h.
#pragma once

#include <string>
#include <string_view>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/migrations.h"
#include "lumatrove/util/errors.h"

namespace lumatrove::db {

// The base script; every statement in it is "if not exists".
extern const std::string_view kSchemaV1;
// The version recorded for the base script.
inline constexpr int kSchemaVersion = 1;
// Creates the preview tables and their indexes, each only if absent, as migration 18 first made
// them (migration 21 and the preview guard add prior_state).
extern const std::string_view kPreviewTablesSql;

// A catalog whose recorded schema version is above the newest this build knows: using it could
// erase what the newer version stored, so it is refused before anything is written.
class NewerSchemaError : public DatabaseError {
 public:
  NewerSchemaError(const std::string& path, int version, int newest);
  const char* kind() const noexcept override { return "NewerSchemaError"; }
};

// Brings the catalog to the current schema: base script, version 1 row, migrations, column guard,
// preview-table guard. Idempotent; on a current catalog it records and alters nothing. Commits.
// Throws NewerSchemaError, with nothing written, for a catalog of a newer version; SqliteError from
// the base script, a failed migration or a failed column addition. Safe to run from several
// processes on the same new catalog at once.
void apply_schema(Connection& conn);

// True when apply_schema would change nothing (every table, index, column and version row is
// there). One read, so it works on a read-only connection and costs a search little. Throws
// NewerSchemaError as apply_schema does, SqliteError when the catalog cannot be read.
bool schema_is_current(Connection& conn);

// Throws NewerSchemaError when the catalog records a version above newest_schema_version(); a
// catalog without the version table passes. Reads only.
void refuse_newer_schema(Connection& conn);

// The highest recorded version, 0 when none. Throws SqliteError ("no such table: schema_version")
// on a file without the table.
int get_schema_version(Connection& conn);

}  // namespace lumatrove::db
