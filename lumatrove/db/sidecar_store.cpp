/*
 * Opens a store file ready for use, with its lock time-out, tables and owner-only access in place
 * before the caller gets the connection, and deletes such a file together with SQLite's
 * companions.
 */
#include "lumatrove/db/sidecar_store.h"

#include <sqlite3.h>

#include <array>
#include <string>

#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

namespace fs = std::filesystem;

Connection open_sidecar_store(const fs::path& path, std::string_view schema) {
  // A bare file name has no parent, hence no folder to create.
  if (path.has_parent_path()) util::create_private_directories(path.parent_path());
  Connection conn =
      Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  // Set before the schema: without a time-out any statement that meets another writer's lock
  // fails at once.
  conn.execute("PRAGMA busy_timeout = " + std::to_string(kSidecarBusyTimeoutMs));
  conn.execute_script(schema);
  conn.commit();
  util::restrict_to_owner(path);
  return conn;
}

bool delete_sidecar_store(const fs::path& path) {
  bool removed = false;
  for (const char* suffix : std::array{"-journal", "-wal", "-shm"}) {
    // Removing an absent file returns false without throwing, so missing companions are no error.
    removed |= fs::remove(fs::path(path.string() + suffix));
  }
  removed |= fs::remove(path);
  return removed;
}

}  // namespace lumatrove::db
