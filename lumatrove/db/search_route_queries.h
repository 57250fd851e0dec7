// Catalog reads of the search routes: filtered result rows, the newest-first listing, live
// duplicate counts, file ids by effective date, and the vision facts of one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// One WHERE condition over the aliases f (files) and d (drives), with its bound parameters.
// The clause is program text; values travel only as parameters.
struct SqlCondition {
  std::string clause;
  Params params;
};

// The condition of a broad file type (a key of kFileTypeMimePatterns): the MIME type matches
// one of its patterns; for "other" it is null or matches none of the other types' patterns. A
// type without patterns, or an unknown one, matches nothing.
SqlCondition file_type_condition(const std::string& file_type);

// A file with its drive, as the search routes show it.
struct SearchRouteRow {
  std::int64_t file_id = 0;
  std::string filename;
  std::string path;
  std::int64_t size_bytes = 0;
  std::optional<std::string> mime_type{};
  std::string status;
  std::optional<std::int64_t> modified_at{};
  std::optional<std::int64_t> duplicate_group_id{};
  std::int64_t repository_id = 0;
  std::optional<std::string> repo_display_name{};
  std::optional<std::string> repo_location{};
  std::string repo_type;
  std::optional<std::string> repo_root_path{};
  std::optional<std::string> image_path{};
  // Whether the drive is recorded as connected, and when it was last seen: for availability.
  bool is_connected = false;
  std::optional<std::int64_t> last_seen_at{};
};

// The file when it has a drive row and meets every condition; nothing otherwise. Read only;
// throws SqliteError.
std::optional<SearchRouteRow> fetch_search_route_row(Connection& conn, std::int64_t file_id,
                                                     const std::vector<SqlCondition>& conditions);

// File id -> the file as fetch_search_route_row gives it, for each of `file_ids` that has a drive
// row and meets every condition, read in one statement per 500 ids. Read only; throws
// SqliteError.
std::map<std::int64_t, SearchRouteRow> fetch_search_route_rows(
    Connection& conn, const std::vector<std::int64_t>& file_ids,
    const std::vector<SqlCondition>& conditions);

// Files as fetch_search_route_row gives them, with a drive row, not removed and meeting every
// condition, newest modification first (files without one last), then highest id; `limit` rows
// from `offset`. Read only; throws SqliteError.
std::vector<SearchRouteRow> browse_search_route_rows(Connection& conn,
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

// What the vision check of one file shows: the file, its thumbnail and its stored embedding.
struct VisionDebugFacts {
  std::int64_t file_id = 0;
  std::string filename;
  std::optional<std::string> mime_type{};
  std::optional<std::string> thumbnail_path{};  // nothing without a metadata row
  std::optional<std::string> model_name{};      // the two of its embedding row, nothing without
  std::optional<std::size_t> embedding_bytes{};
};

// The facts of the file; nothing for no such file. Read only; throws SqliteError.
std::optional<VisionDebugFacts> fetch_vision_debug_facts(Connection& conn, std::int64_t file_id);

}  // namespace lumatrove::db
