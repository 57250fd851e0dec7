// The catalog's own full-text queries: query clean-up, weighted ranking and match snippets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

// bm25() over fts_index with one weight per column (file_id, filename, extracted_text, title,
// author, insight_text, gps_location); lower is better.
inline constexpr const char* kBm25Expr = "bm25(fts_index, 0.0, 10.0, 1.0, 8.0, 5.0, 3.0, 5.0)";

// The query with every hyphen replaced by a blank (a leading hyphen is FTS5's NOT); the rest of
// the FTS5 query language (phrases, AND, OR, NOT, NEAR, parentheses, column filters, the prefix
// star) passes through unchanged. A query that starts with "*" gets a blank in front, so that FTS5
// reads it as a query (and refuses the star) rather than as one of its internal commands.
std::string sanitize_fts_query(std::string_view query);

// The text as FTS5 match text that holds no query syntax: every white-space separated word becomes
// one quoted string (its own double quotes doubled), so operators, column filters, parentheses and
// stray quotes are searched as words; a word ending in "*" stays a prefix search. For text that
// must never be read as query syntax (see its callers); searches take the language. Pure.
std::string literal_fts_query(std::string_view text);

// One row of a ranked full-text page: its row id in fts_index and its stored file_id.
struct RankedFtsRow {
  std::int64_t rowid = 0;
  Json file_id;
};

// Whether fts_index keeps its own copy of its rows (the older layout, where a row id may differ
// from its file id); without one it reads its text from the file's rows.
bool fts_keeps_own_copy(Connection& conn);

// The column of fts_index to read a row's file id from when nothing else of the row is needed:
// "rowid" when the index keeps no copy of its rows (its row id is the file id, and reading it
// looks nothing up in the rows the text comes from), "file_id" for the older layout with a copy.
const char* fts_file_id_column(Connection& conn);

// Whether reading on `count` pooled connections beside `conn` repays opening them: the catalog's
// pool holds that many open already (a process that keeps them, such as the server), or the
// full-text index is large enough. Never when `conn` holds an open transaction.
bool pooled_reads_pay_off(Connection& conn, std::size_t count);

// Rows [offset, offset + limit) of the rows of fts_index matching `expression`, ordered by
// `rank_sql` (a bm25() call over fts_index, lower first) and then by file_id: exactly the page of
// "SELECT file_id ... ORDER BY <rank>, file_id LIMIT ? OFFSET ?". When `skip_removed`, rows whose
// file is marked removed are left out before paging. Where each row's file id is its row id
// (rows placed otherwise are listed by an index), equal ranks are ordered by row id and no stored
// row is read, so a common word or a long tie costs its ranking alone; without that index only the
// page and the rows tied with its end are read whole. A negative limit means no limit, a negative
// offset counts as 0. Read only; throws SqliteError as the full-text match does.
std::vector<RankedFtsRow> ranked_fts_rows(Connection& conn, const std::string& rank_sql,
                                          std::string_view expression, std::int64_t limit,
                                          std::int64_t offset, bool skip_removed);
// The same page, its ranking spread over `lanes` (connections to one catalog file that see the
// same rows; at least one) where rows are ranked by row id: each ranks one range of row ids, on a
// thread of its own, and the parts are merged. bm25() takes its statistics from the whole index,
// whatever rows a query selects, so every row ranks as in the single query. The other reads use
// lanes.front().
std::vector<RankedFtsRow> ranked_fts_rows(std::span<Connection* const> lanes,
                                          const std::string& rank_sql, std::string_view expression,
                                          std::int64_t limit, std::int64_t offset,
                                          bool skip_removed);

// One match of a full-text page: the file id the index holds for it (nothing when that is no
// integer).
struct FtsHit {
  std::optional<std::int64_t> file_id{};
  bool operator==(const FtsHit&) const = default;
};

// A match with its snippets: the first marked snippet in priority order and the column it came
// from, and the marked snippet of the body text; nothing where no snippet is marked.
struct FtsSnippetHit {
  std::optional<std::int64_t> file_id{};
  std::optional<std::string> fts_snippet{};
  std::optional<std::string> fts_snippet_extracted_text{};
  std::optional<std::string> snippet_source{};
  bool operator==(const FtsSnippetHit&) const = default;
};

// The matches of the cleaned query (sanitize_fts_query), best first (then by file id), one
// page. The index keeps a file's row after a scan marks the file removed: such files are
// left out before paging unless `include_removed` (for a caller that asks for removed files
// alone). Read only. Throws SqliteError with the index's own message when FTS5 cannot parse
// the cleaned query (an unbalanced quote, a bare operator, a column filter naming no column) or
// the index cannot be read.
std::vector<FtsHit> fts_search(Connection& conn, std::string_view query, std::int64_t limit = 50,
                               std::int64_t offset = 0, bool include_removed = false);

// The same matches in the same order as fts_search (removed files likewise left out unless
// `include_removed`), each with its snippets: priority order title, author, gps_location,
// insight_text, filename, extracted_text. Read only. Throws SqliteError as fts_search does.
std::vector<FtsSnippetHit> fts_search_with_snippets(Connection& conn, std::string_view query,
                                                    std::int64_t limit = 50,
                                                    std::int64_t offset = 0,
                                                    bool include_removed = false);

}  // namespace lumatrove::db
