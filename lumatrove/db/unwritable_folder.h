// Reading a catalog that lies in a folder this process may not write.
#pragma once

#include <functional>
#include <string>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// Runs `first_read` on `conn`, a read-only connection to the catalog file `file` that has not read
// yet. A catalog in WAL mode is read through a shared-memory file beside it that SQLite makes on
// first use; in a folder this process may not write (no right to, or a read-only file system) none
// can be made, and SQLite refuses every read. When the catalog then has no write-ahead log either
// (its last writer closed it, so the main file holds all of it), `conn` is replaced by a
// connection that reads the file as an unchanging one (SQLite's "immutable": no locks, no log;
// its path() is that URI) and `first_read` runs again on it. Any other failure is rethrown.
void read_unchanging_when_unwritable(Connection& conn, const std::string& file,
                                     const std::function<void(Connection&)>& first_read);

}  // namespace lumatrove::db
