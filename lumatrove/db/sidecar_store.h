// The stores kept beside the catalog (faces, people tags, collections, relevance feedback): one way
// to open such a file and one way to delete it.
#pragma once

#include <filesystem>
#include <string_view>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// How long a store connection waits for another connection's lock before SQLITE_BUSY: requests of
// the server, a command and a background job may write one store at once.
inline constexpr int kSidecarBusyTimeoutMs = 5000;

// Creates the folder of `path` when needed, opens (creating) the file with a busy time-out of
// kSidecarBusyTimeoutMs, applies `schema` (create-if-absent statements) and commits, then
// restricts the file to its owner (a refusal is ignored). Throws SqliteError when the file cannot
// be opened or is not a database, std::filesystem::filesystem_error when the folder cannot be made.
Connection open_sidecar_store(const std::filesystem::path& path, std::string_view schema);

// Removes the store file and the "-journal", "-wal" and "-shm" files beside it; true when any of
// them existed. The companions go first, so a failure leaves no journal behind a deleted store that
// could be rolled into the next one. Call it while no connection writes the store. Throws
// std::filesystem::filesystem_error when one of them cannot be removed.
bool delete_sidecar_store(const std::filesystem::path& path);

}  // namespace lumatrove::db
