// A consistent copy of a whole catalog file.
#pragma once

#include <filesystem>

namespace lumatrove::db {

// Copies the database at `from`, with what its write-ahead log still holds, into a new file
// `to` through SQLite's online backup, so the copy is a consistent database even while others
// write; the copy keeps the source file's permission bits and times. It is written under a
// temporary name beside `to` and put in place only once complete, and never replaces anything
// already at `to`: a failed copy leaves nothing there. Throws SqliteError when the source cannot
// be read or the copy written, std::filesystem::filesystem_error when the copy cannot be put in
// place (EEXIST when something already is there).
void copy_database(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace lumatrove::db
