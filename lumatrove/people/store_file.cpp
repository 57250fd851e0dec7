// Opening and deleting people store files, their catalog binding, and person-name comparison.
#include "lumatrove/people/store_file.h"

#include <sqlite3.h>

#include <array>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::people {

db::Connection open_store(const fs::path& path, std::string_view schema) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  db::Connection conn = db::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  // Set before the schema: the face scan writes while requests open the store, and without a
  // time-out any statement that meets the other's lock fails at once.
  conn.execute("PRAGMA busy_timeout = " + std::to_string(STORE_BUSY_TIMEOUT_MS));
  conn.execute_script(schema);
  conn.execute_script(CATALOG_BINDING_SCHEMA);
  util::restrict_to_owner(path);
  return conn;
}

bool delete_store_files(const fs::path& path) {
  bool removed = false;
  for (const char* suffix : std::array{"-journal", "-wal", "-shm"}) {
    removed |= fs::remove(fs::path(path.string() + suffix));
  }
  removed |= fs::remove(path);
  return removed;
}

CatalogBinding bind_store_to_catalog(db::Connection& conn, std::string_view catalog_identity) {
  if (catalog_identity.empty()) throw ValueError("a catalog identity must not be empty");
  // One statement decides, so two first users of a store cannot both record their catalog.
  const bool inserted =
      conn.execute(
          "INSERT OR IGNORE INTO catalog_binding (id, catalog_identity, bound_at) VALUES (1, ?, ?)",
          {std::string(catalog_identity), util::utc_iso_now()}) > 0;
  conn.commit();
  if (inserted) return CatalogBinding::bound_now;
  return belongs_to_other_catalog(conn, catalog_identity) ? CatalogBinding::other_catalog
                                                          : CatalogBinding::same_catalog;
}

std::optional<std::string> store_catalog_identity(db::Connection& conn) {
  const Json value = conn.scalar("SELECT catalog_identity FROM catalog_binding WHERE id = 1");
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool belongs_to_other_catalog(db::Connection& conn, std::string_view catalog_identity) {
  const auto recorded = store_catalog_identity(conn);
  return recorded && *recorded != catalog_identity;
}

std::string normalize_person_name(std::string_view name) {
  return util::to_lower(util::join(util::split_whitespace(name), " "));
}

}  // namespace lumatrove::people
