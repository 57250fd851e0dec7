// Opening and deleting people store files, their catalog binding, and person-name comparison.
#include "lumatrove/people/store_file.h"

#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::people {

db::Connection open_store(const fs::path& path, std::string_view schema) {
  // The face scan writes while requests open the store: the sidecar opener's busy time-out lets
  // each wait for the other.
  db::Connection conn = db::open_sidecar_store(path, schema);
  conn.execute_script(kCatalogBindingSchema);
  // The face scan commits after every face and file: in write-ahead mode a commit is an append
  // without a wait for the disk, and readers never wait for the writer. A crash may lose the
  // last commits; the scan records a file only with its faces, so it simply looks again.
  conn.execute("PRAGMA journal_mode = WAL");
  conn.execute("PRAGMA synchronous = NORMAL");
  return conn;
}

bool delete_store_files(const fs::path& path) {
  return db::delete_sidecar_store(path);
}

std::string catalog_identity_of(const fs::path& db_path) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(db_path, ec);
  if (ec) absolute = fs::absolute(db_path, ec).lexically_normal();
  return absolute.string();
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
