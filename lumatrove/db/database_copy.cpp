// A consistent copy of a whole catalog file.
#include "lumatrove/db/database_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {
namespace fs = std::filesystem;

namespace {

// How long the copy waits for a writer that holds the source locked.
constexpr int kBusyTimeoutMs = 5000;

struct CloseHandle {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Removal errors are ignored so that cleanup never hides the failure that led to it; a file that
// is absent is no error.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
}

}  // namespace

void copy_database(const fs::path& from, const fs::path& to) {
  sqlite3* raw_source = nullptr;
  const int read = sqlite3_open_v2(read_only_uri(from).c_str(), &raw_source,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // SQLite usually hands back a handle even when the open fails, so it is owned before the result
  // is checked and is closed when the throw unwinds.
  std::unique_ptr<sqlite3, CloseHandle> source(raw_source);
  if (read != SQLITE_OK) {
    throw SqliteError("cannot open " + from.string() + ": " +
                          (raw_source ? sqlite3_errmsg(raw_source) : sqlite3_errstr(read)),
                      read);
  }
  sqlite3_busy_timeout(source.get(), kBusyTimeoutMs);
  // Kept beside `to` so the hard link at the end stays within one file system. With process id
  // 412, "cat.db" is first written as "cat.db.partial-412".
  const fs::path partial = to.string() + ".partial-" + std::to_string(::getpid());
  remove_quietly(partial);
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(partial.c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, CloseHandle> copy(raw);
  if (opened != SQLITE_OK) {
    // The message belongs to the handle, so it is copied out before the handle is closed; the
    // files are removed only after that.
    const std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened);
    copy.reset();
    remove_quietly(partial);
    throw SqliteError("cannot create " + partial.string() + ": " + message, opened);
  }
  sqlite3_busy_timeout(copy.get(), kBusyTimeoutMs);
  // A copy in rollback mode is one file, whatever mode the source keeps.
  sqlite3_exec(copy.get(), "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
  // -1 asks for all pages in one call, which gives SQLITE_DONE when complete. A failed init leaves
  // its error on the destination connection.
  int rc = backup ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(copy.get());
  if (backup) {
    // Finishing releases the backup even after a failed step. Its result counts only after
    // SQLITE_DONE, so it cannot mask the step's own error.
    const int finished = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE) rc = finished;
  }
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    const std::string message = sqlite3_errmsg(copy.get());
    copy.reset();
    remove_quietly(partial);
    throw SqliteError("cannot copy " + from.string() + ": " + message, rc);
  }
  // Closed by hand to see the result, and before the times are set below, so that no later SQLite
  // write changes them.
  if (sqlite3_close_v2(copy.release()) != SQLITE_OK) {
    remove_quietly(partial);
    throw SqliteError("cannot finish the copy " + partial.string(), SQLITE_IOERR);
  }
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) {
    ::chmod(partial.c_str(), st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, partial.c_str(), times, 0);
  }
  // A hard link puts the copy in place only where nothing is yet.
  if (::link(partial.c_str(), to.c_str()) != 0) {
    // Saved first, because the removal may overwrite errno.
    const int err = errno;
    remove_quietly(partial);
    throw fs::filesystem_error("cannot put the copy in place", to,
                               std::error_code(err, std::generic_category()));
  }
  std::error_code ec;
  fs::remove(partial, ec);
}

}  // namespace lumatrove::db
