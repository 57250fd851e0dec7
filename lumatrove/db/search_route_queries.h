// Catalog reads of the search routes: filtered result rows, the newest-first listing, live
// duplicate counts, file ids by effective date, and the vision facts of one file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

// One WHERE condition over the aliases f (files) and d (drives), with its bound parameters.
// The clause is program text; values travel only as parameters.
struct SqlCondition {
  std::string clause;
  Params params;
};

// The condition of a broad file type (a key of FILE_TYPE_MIME_PATTERNS): the MIME type matches
// one of its patterns; for "other" it is null or matches none of the other types' patterns. A
// type without patterns, or an unknown one, matches nothing.
SqlCondition file_type_condition(const std::string& file_type);

// The row {file_id, filename, path, size_bytes, mime_type, status, modified_at,
// duplicate_group_id, repository_id, repo_display_name, repo_location, repo_type,
// repo_root_path, image_path, is_connected, last_seen_at} of the file when it has a drive row
// and meets every condition; nothing otherwise. Read only; throws SqliteError.
std::optional<Row> fetch_search_route_row(Connection& conn, std::int64_t file_id,
                                          const std::vector<SqlCondition>& conditions);

// File id -> the row as fetch_search_route_row gives it, for each of `file_ids` that has a drive
// row and meets every condition, read in one statement per 500 ids. Read only; throws
// SqliteError.
std::map<std::int64_t, Row> fetch_search_route_rows(Connection& conn,
                                                    const std::vector<std::int64_t>& file_ids,
                                                    const std::vector<SqlCondition>& conditions);

// Rows as fetch_search_route_row gives them, of files with a drive row that are not removed and
// meet every condition, newest modification first (files without one last), then highest id;
// `limit` rows from `offset`. Read only; throws SqliteError.
std::vector<Row> browse_search_route_rows(Connection& conn,
                                          const std::vector<SqlCondition>& conditions,
                                          std::int64_t limit, std::int64_t offset);

// Duplicate group id -> its members whose status is not "removed"; groups without such members
// are absent. Read only; throws SqliteError.
std::map<std::int64_t, std::int64_t> live_duplicate_member_counts(
    Connection& conn, const std::vector<std::int64_t>& group_ids);

// File id -> its duplicate group, for the given files that belong to one (removed files too).
// Reads in chunks well below SQLite's parameter limit. Read only; throws SqliteError.
std::map<std::int64_t, std::int64_t> duplicate_groups_of_files(
    Connection& conn, const std::vector<std::int64_t>& file_ids);

// {id, filename, mime_type, thumbnail_path, model_name, embedding} of the file (the last three
// from its metadata and vision embedding rows, null without them); nothing for no such file.
// Read only; throws SqliteError.
std::optional<Row> fetch_vision_debug_facts(Connection& conn, std::int64_t file_id);

}  // namespace lumatrove::db
