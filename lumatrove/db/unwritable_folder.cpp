// Catalogs in folders that may not be written: read as unchanging files when SQLite cannot make
// their shared-memory file.
#include "lumatrove/db/unwritable_folder.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lumatrove/util/log_failure.h"

namespace lumatrove::db {

namespace {

// True when `error`, from the first read of `file`, is SQLite's refusal to read a WAL-mode catalog
// whose shared-memory file cannot be made, and the catalog has no write-ahead log to be read.
bool unreadable_for_an_unwritable_folder(const SqliteError& error, const std::string& file) {
  const int code = error.code();
  // The folder without the write right; a read-only file system.
  if (code != SQLITE_READONLY_DIRECTORY && code != SQLITE_READONLY_CANTINIT &&
      code != SQLITE_CANTOPEN) {
    return false;
  }
  if (file.empty() || ::access(file.c_str(), R_OK) != 0) return false;
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (::access(folder.c_str(), W_OK) == 0) return false;
  struct stat wal {};
  return ::stat((file + "-wal").c_str(), &wal) != 0 || wal.st_size == 0;
}

}  // namespace

void read_unchanging_when_unwritable(Connection& conn, const std::string& file,
                                     const std::function<void(Connection&)>& first_read) {
  try {
    first_read(conn);
  } catch (const SqliteError& e) {
    if (!unreadable_for_an_unwritable_folder(e, file)) throw;
    util::log_swallowed_failure(logging::named_logger("lumatrove.db.connection"),
                                "reading the catalog " + file,
                                "read as an unchanging file, as its folder cannot be written",
                                logging::Level::INFO);
    Connection unchanging = Connection::open(read_only_uri(file) + "&immutable=1",
                                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI |
                                                 SQLITE_OPEN_FULLMUTEX);
    first_read(unchanging);
    conn = std::move(unchanging);
  }
}

}  // namespace lumatrove::db
