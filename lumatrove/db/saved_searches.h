// Saved searches: named full-text queries kept in the catalog with their provider switches and a
// record of their runs, and the quick count and export of a query's hits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

// The provider switches of a new saved search, in stored order.
Json default_provider_flags();

// One row of saved_searches with its switches parsed.
struct SavedSearch {
  std::int64_t id = 0;
  std::string name;
  std::string query;
  std::optional<std::string> description;
  std::optional<std::string> provider_flags_json;  // the stored text, byte for byte
  std::string collection_type;
  std::string created_at;
  std::optional<std::string> last_run_at;
  std::int64_t run_count = 0;
  std::optional<std::int64_t> last_result_count;
  // The stored switches as an object; empty when the text is null, empty or not a JSON object.
  Json provider_flags = Json::object();

  // {"id", "name", "query", "description", "provider_flags_json", "collection_type",
  // "created_at", "last_run_at", "run_count", "last_result_count", "provider_flags"}.
  Json to_json() const;
};

// What an edit changes; an absent member keeps the stored value.
struct SavedSearchEdit {
  std::optional<std::string> name{};         // trimmed; blank keeps the stored name
  std::optional<std::string> description{};  // stored as given
  std::optional<Json> provider_flags{};      // an object laid over the stored switches
};

// Inserts a saved search (name and query trimmed; `provider_flags`, an object or null, laid over
// default_provider_flags(): a given key replaces its default in place, a new key follows them)
// and commits. Returns the new id. Throws SqliteError.
std::int64_t create_saved_search(Connection& conn, std::string_view name, std::string_view query,
                                 const std::optional<std::string>& description = std::nullopt,
                                 const Json& provider_flags = nullptr,
                                 std::string_view collection_type = "search");

// Every saved search (only those of `collection_type` when it is given and not empty), by name
// with ASCII letters compared without case. Throws SqliteError.
std::vector<SavedSearch> list_saved_searches(
    Connection& conn, const std::optional<std::string>& collection_type = std::nullopt);

// The saved search `id`, or nothing. Throws SqliteError.
std::optional<SavedSearch> get_saved_search(Connection& conn, std::int64_t id);

// Applies `edit` (the query and the collection type are not editable; switches not given keep
// their stored text byte for byte) and commits. False when there is no such row. Throws
// SqliteError.
bool update_saved_search(Connection& conn, std::int64_t id, const SavedSearchEdit& edit);

// Deletes the saved search and commits; true when a row went. Throws SqliteError.
bool delete_saved_search(Connection& conn, std::int64_t id);

// Records a run: last run now, one more run, `result_count` as the last count; commits. An id
// without a row changes nothing. Throws SqliteError.
void update_saved_search_stats(Connection& conn, std::int64_t id, std::int64_t result_count);

// The number of full-text rows matching the cleaned query (FTS5 syntax passes through), files
// marked removed left out; 0 for a blank query and for one the full-text engine cannot parse. Read only. Throws SqliteError for
// every other failure (a locked, damaged or unreadable catalog).
std::int64_t count_saved_search_results(Connection& conn, std::string_view query);

// An export and the number of hits it lists.
struct SavedSearchExport {
  std::string text;
  std::int64_t count = 0;  // rows the query returned (never counted from the text's line feeds)
};

// The hits of the cleaned query, best first (weighted ranking, then file id), files marked removed
// left out and, given `within_ids`, only those files; at most `limit` and never more than 10,000:
// as "txt" one path per line, in any other format CSV with the header
// "path,filename,size_bytes,mime_type" (an absent value and a size of 0 as empty fields). A blank
// query lists nothing without `within_ids` and those files by id with it; one the full-text
// engine cannot parse lists nothing. The caller takes the query-language terms out of the text
// first (they restrict through `within_ids`). Read only. Throws SqliteError for every other
// failure.
SavedSearchExport export_saved_search_results(
    Connection& conn, std::string_view query, std::int64_t limit = 10000,
    std::string_view format = "csv",
    const std::optional<std::vector<std::int64_t>>& within_ids = std::nullopt);

// True when `error` is the full-text engine refusing the match text `expression` (a syntax
// error, an unterminated string, an unknown column filter or special query), not a failure of
// the catalog itself. Pure.
bool is_fts_query_error(const SqliteError& error, std::string_view expression);

}  // namespace lumatrove::db
