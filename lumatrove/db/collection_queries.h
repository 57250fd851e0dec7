// The catalog reads behind collections: the file sets of the virtual built-ins and the active
// files of a set of type conditions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/search_route_queries.h"

namespace lumatrove::db {

// Every call is read only and throws SqliteError. "Active" is a file whose status is not
// "removed". Lists are in the order given and hold each id once.

// The `limit` newest active files by recorded creation time, else modification time, else 0;
// ties by id, highest first.
std::vector<std::int64_t> recent_import_ids(Connection& conn, std::int64_t limit);
// Active files that belong to a duplicate group, by id, at most `limit`.
std::vector<std::int64_t> duplicate_file_ids(Connection& conn, std::int64_t limit);
// Files not removed whose status is "unsupported" or whose handler is "generic" or "unknown", by
// id, at most `limit`.
std::vector<std::int64_t> unsupported_file_ids(Connection& conn, std::int64_t limit);
// Those of `ids` that name a file row (of any status), in the order given, each once.
std::vector<std::int64_t> catalogued_file_ids(Connection& conn,
                                              const std::vector<std::int64_t>& ids);
// Active files by id, at most `limit`.
std::vector<std::int64_t> active_file_ids(Connection& conn, std::int64_t limit);
// Active files (aliased "f") meeting every condition, by id, at most `limit`; only those among
// `among` when it is given.
std::vector<std::int64_t> active_file_ids_where(Connection& conn,
                                                const std::vector<SqlCondition>& conditions,
                                                std::int64_t limit,
                                                const std::vector<std::int64_t>* among = nullptr);
// The file ids of the full-text rows matching the query taken as fts_search takes it (cleaned,
// its query language passed through), unranked and in no set order, at most `limit`: fts_search's
// set whenever the matches fit in the limit, without the cost of ranking them. Throws SqliteError
// as fts_search does.
std::vector<std::int64_t> fts_match_ids(Connection& conn, std::string_view query,
                                        std::int64_t limit);

}  // namespace lumatrove::db
