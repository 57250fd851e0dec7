// The catalog's own full-text queries: query clean-up, weighted ranking and match snippets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// bm25() over fts_index with one weight per column (file_id, filename, extracted_text, title,
// author, insight_text, gps_location); lower is better.
inline constexpr const char* BM25_EXPR = "bm25(fts_index, 0.0, 10.0, 1.0, 8.0, 5.0, 3.0, 5.0)";

// The query with every hyphen replaced by a blank (a leading hyphen is FTS5's NOT); the rest of
// the FTS5 query language passes through unchanged.
std::string sanitize_fts_query(std::string_view query);

// [{"file_id"}] of the matches, best first (then by file id), one page. Read only. Throws
// SqliteError with SQLite's message when FTS5 cannot parse the cleaned query.
std::vector<Row> fts_search(Connection& conn, std::string_view query, std::int64_t limit = 50,
                            std::int64_t offset = 0);

// [{"file_id", "fts_snippet", "fts_snippet_extracted_text", "snippet_source"}] in the same order
// as fts_search: the first marked snippet in priority order (title, author, gps_location,
// insight_text, filename, extracted_text) and its column, and the body snippet when marked (else
// nulls). Read only. Throws SqliteError as fts_search does.
std::vector<Row> fts_search_with_snippets(Connection& conn, std::string_view query,
                                          std::int64_t limit = 50, std::int64_t offset = 0);

}  // namespace lumatrove::db
