// What the two people stores share: opening a store file, deleting it with its companions, the
// catalog a store belongs to, and the one rule by which person names are compared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/sidecar_store.h"

namespace lumatrove::people {

namespace fs = std::filesystem;

// How long a store connection waits for another connection's lock before SQLITE_BUSY.
inline constexpr int kStoreBusyTimeoutMs = db::kSidecarBusyTimeoutMs;

// The table that records which catalog a store's file ids belong to; part of both schemas.
inline constexpr const char* kCatalogBindingSchema = R"sql(
CREATE TABLE IF NOT EXISTS catalog_binding (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    catalog_identity TEXT NOT NULL,
    bound_at TEXT NOT NULL
);
)sql";

// Opens the store as db::open_sidecar_store does (folder, busy time-out, `schema`, owner-only
// file) and adds the catalog binding table. Throws what open_sidecar_store throws.
db::Connection open_store(const fs::path& path, std::string_view schema);

// Removes the store file with its journal companions (db::delete_sidecar_store).
bool delete_store_files(const fs::path& path);

// How a store stands to the catalog a caller works with.
enum class CatalogBinding {
  bound_now,      // the store recorded no catalog and now records this one
  same_catalog,   // the store already belonged to this catalog
  other_catalog,  // the store belongs to another catalog: its file ids mean nothing here
};

// The text that names the catalog at `db_path` in a store's catalog binding: its absolute,
// normalised path. Never throws.
std::string catalog_identity_of(const fs::path& db_path);

// Records `catalog_identity` (a caller-chosen text that names one catalog) as the store's catalog
// when it records none yet, and answers how the store stands to that catalog; a store that belongs
// to another catalog is left unchanged. A store made before catalogs were recorded is claimed by
// the first catalog bound to it. Commits. Throws ValueError for an empty identity, SqliteError.
CatalogBinding bind_store_to_catalog(db::Connection& conn, std::string_view catalog_identity);

// The identity of the catalog the store belongs to, or nothing when none is recorded. Read only.
std::optional<std::string> store_catalog_identity(db::Connection& conn);

// True when the store records a catalog other than `catalog_identity`: its rows must not be
// applied to this catalog's files. False when it records this one or none. Read only.
bool belongs_to_other_catalog(db::Connection& conn, std::string_view catalog_identity);

// A person name in the form names are compared in: trimmed, lower-cased, runs of white space
// collapsed to one blank. Pure.
std::string normalize_person_name(std::string_view name);

}  // namespace lumatrove::people
