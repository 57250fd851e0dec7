// The catalog reads behind collections.
#include "lumatrove/db/collection_queries.h"

#include <algorithm>
#include <set>

#include "lumatrove/db/fts_queries.h"

namespace lumatrove::db {

namespace {

// Builds the file id lists behind collections, each from a query that returns a single id column.
// Most lists cover files not marked as removed and are cut off by a bound limit after sorting.
// catalogued_file_ids differs in that it accepts any status and filters the caller's own list, and
// fts_match_ids reads the full-text index without looking at the file's status.
std::vector<std::int64_t> id_column(Connection& conn, const std::string& sql,
                                    const Params& params) {
  return conn.integer_column(sql, params);
}

}  // namespace

std::vector<std::int64_t> catalogued_file_ids(Connection& conn,
                                              const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> found;
  constexpr std::size_t kChunk = 500;  // well under SQLite's bound on parameters
  for (std::size_t start = 0; start < ids.size(); start += kChunk) {
    const std::size_t end = std::min(ids.size(), start + kChunk);
    std::string sql = "SELECT id FROM files WHERE id IN (";
    Params params;
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ", ?";
      params.emplace_back(ids[i]);
    }
    for (const std::int64_t id : id_column(conn, sql + ")", params)) found.insert(id);
  }
  // The database returns rows in an order of its own, so the input is walked again to restore the
  // caller's order. For 7, 3, 7, 9 with no row for 9, the result is 7, 3.
  std::vector<std::int64_t> out;
  std::set<std::int64_t> seen;
  for (const std::int64_t id : ids) {
    // An insert into the seen set succeeds only the first time, which drops repeated ids.
    if (found.count(id) && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::vector<std::int64_t> recent_import_ids(Connection& conn, std::int64_t limit) {
  // A file with neither time sorts as 0, after those with later times. The id as second key
  // settles equal times, so the cut at the limit does not vary between calls.
  return id_column(conn,
                   "SELECT id FROM files WHERE status != 'removed'"
                   " ORDER BY COALESCE(created_at, modified_at, 0) DESC, id DESC LIMIT ?",
                   {limit});
}

std::vector<std::int64_t> duplicate_file_ids(Connection& conn, std::int64_t limit) {
  return id_column(conn,
                   "SELECT id FROM files WHERE duplicate_group_id IS NOT NULL"
                   " AND status != 'removed' ORDER BY id LIMIT ?",
                   {limit});
}

std::vector<std::int64_t> unsupported_file_ids(Connection& conn, std::int64_t limit) {
  // The parentheses are needed because AND binds tighter than OR; without them a removed file with
  // a generic handler would be listed.
  return id_column(conn,
                   "SELECT id FROM files WHERE status != 'removed'"
                   " AND (status = 'unsupported' OR handler IN ('generic', 'unknown'))"
                   " ORDER BY id LIMIT ?",
                   {limit});
}

std::vector<std::int64_t> active_file_ids(Connection& conn, std::int64_t limit) {
  return id_column(conn, "SELECT id FROM files WHERE status != 'removed' ORDER BY id LIMIT ?",
                   {limit});
}

std::vector<std::int64_t> active_file_ids_where(Connection& conn,
                                                const std::vector<SqlCondition>& conditions,
                                                std::int64_t limit,
                                                const std::vector<std::int64_t>* among) {
  // Placeholders are matched by position, so values have to be appended in the order their clauses
  // join the text: the id array, then each condition's values, then the limit.
  std::string sql = "SELECT f.id AS id FROM files f WHERE f.status != 'removed'";
  Params params;
  // A null pointer means no restriction, whereas an empty list becomes "[]" and matches no file.
  if (among) {
    // One bound parameter however many ids: a JSON array read by json_each.
    sql += " AND f.id IN (SELECT value FROM json_each(?))";
    params.push_back(Json(*among).dump());
  }
  for (const SqlCondition& c : conditions) {
    // The parentheses keep an OR inside one condition from overriding the others. The clause
    // becomes part of the SQL text itself, and only its values are bound.
    sql += " AND (" + c.clause + ")";
    params.insert(params.end(), c.params.begin(), c.params.end());
  }
  sql += " ORDER BY f.id LIMIT ?";
  params.push_back(limit);
  return id_column(conn, sql, params);
}

std::vector<std::int64_t> fts_match_ids(Connection& conn, std::string_view query,
                                        std::int64_t limit) {
  // The id column's name is asked of the connection and joined into the text, since SQL can bind
  // values but not column names.
  return conn.integer_column(std::string("SELECT ") + fts_file_id_column(conn) +
                                 " FROM fts_index WHERE fts_index MATCH ? LIMIT ?",
                             {sanitize_fts_query(query), limit});
}

}  // namespace lumatrove::db
