// Catalog reads of the search routes.
#include "lumatrove/db/search_route_queries.h"

#include <algorithm>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

namespace {

// The SELECT list and joins shared by the three row readers below; it ends before WHERE so that
// each can add its own. search_route_row reads these columns by position, so a column added,
// dropped or moved here must change there too. The aliases f and d are the names that the
// condition clauses use. The inner join is what leaves out a file without a drive row.
constexpr const char* kRowColumns =
    "SELECT f.id AS file_id, f.filename AS filename, f.path AS path, "
    "f.size_bytes AS size_bytes, f.mime_type AS mime_type, f.status AS status, "
    "f.modified_at AS modified_at, f.duplicate_group_id AS duplicate_group_id, "
    "d.id AS repository_id, d.display_name AS repo_display_name, "
    "d.physical_location AS repo_location, d.repository_type AS repo_type, "
    "d.mount_path AS repo_root_path, d.image_path AS image_path, "
    "d.is_connected AS is_connected, d.last_seen_at AS last_seen_at "
    "FROM files f JOIN drives d ON d.id = f.drive_id";

// Positions 0 to 15 follow kRowColumns, not the aliases. The optional_ readers carry a NULL
// through as an empty value, while the drive's connected flag becomes true for any nonzero
// integer.
SearchRouteRow search_route_row(const Statement::Row& r) {
  return {.file_id = r.int64(0),
          .filename = r.text(1),
          .path = r.text(2),
          .size_bytes = r.int64(3),
          .mime_type = r.optional_text(4),
          .status = r.text(5),
          .modified_at = r.optional_int64(6),
          .duplicate_group_id = r.optional_int64(7),
          .repository_id = r.int64(8),
          .repo_display_name = r.optional_text(9),
          .repo_location = r.optional_text(10),
          .repo_type = r.text(11),
          .repo_root_path = r.optional_text(12),
          .image_path = r.optional_text(13),
          .is_connected = r.int64(14) != 0,
          .last_seen_at = r.optional_int64(15)};
}

// Expects `sql` to have its WHERE already, since each condition is added with AND. The parameters
// are bound by position, so `params` must hold the values of the earlier placeholders before the
// call, and those of later ones go in after it.
void append_conditions(std::string& sql, Params& params,
                       const std::vector<SqlCondition>& conditions) {
  for (const SqlCondition& c : conditions) {
    // The parentheses keep a clause with OR in one piece: AND binds tighter, so "id = ? AND a OR
    // b" would let rows matching b through whatever their id.
    sql += " AND (" + c.clause + ")";
    params.insert(params.end(), c.params.begin(), c.params.end());
  }
}

// "(f.mime_type LIKE ? OR ...)" over the patterns of one type; empty when it has none.
std::string any_pattern(const FileTypePatterns& type, Params& params) {
  std::string clause;
  for (const char* pattern : type.patterns) {
    // A null entry ends the pattern list; anything after it is not read.
    if (!pattern) break;
    if (!clause.empty()) clause += " OR ";
    clause += "f.mime_type LIKE ?";
    // Added in the same pass as its "?", which keeps values and placeholders in step.
    params.emplace_back(pattern);
  }
  return clause;
}

}  // namespace

SqlCondition file_type_condition(const std::string& file_type) {
  SqlCondition out;
  // "other" is built as the complement of the remaining types: their patterns are joined into one
  // OR chain, which is then negated.
  if (file_type == "other") {
    std::string others;
    for (const FileTypePatterns& type : kFileTypeMimePatterns) {
      if (std::string(type.key) == "other") continue;
      const std::string any = any_pattern(type, out.params);
      if (any.empty()) continue;
      if (!others.empty()) others += " OR ";
      others += any;
    }
    // A NULL MIME type makes LIKE, and NOT over it, yield NULL, which WHERE treats as no match, so
    // it needs its own test. With the patterns image/% and video/% the clause is "f.mime_type IS
    // NULL OR NOT (f.mime_type LIKE ? OR f.mime_type LIKE ?)".
    out.clause = others.empty() ? "1 = 1" : "f.mime_type IS NULL OR NOT (" + others + ")";
    return out;
  }
  for (const FileTypePatterns& type : kFileTypeMimePatterns) {
    if (file_type != type.key) continue;
    const std::string any = any_pattern(type, out.params);
    // An empty clause would become "AND ()", a syntax error, so a type without patterns gets a
    // condition that is false for every row.
    out.clause = any.empty() ? "0 = 1" : any;
    return out;
  }
  out.clause = "0 = 1";
  return out;
}

std::map<std::int64_t, SearchRouteRow> fetch_search_route_rows(
    Connection& conn, const std::vector<std::int64_t>& file_ids,
    const std::vector<SqlCondition>& conditions) {
  // Ids per statement; 1200 ids are read as 500, 500 and 200. The conditions' parameters come on
  // top of these in each statement.
  constexpr std::size_t kChunk = 500;
  // Ordered by file id, not by the order of `file_ids`, so a caller with a ranking must look the
  // rows up in its own order. A repeated id gives one entry.
  std::map<std::int64_t, SearchRouteRow> rows;
  for (std::size_t at = 0; at < file_ids.size(); at += kChunk) {
    const std::size_t count = std::min(kChunk, file_ids.size() - at);
    std::string sql = std::string(kRowColumns) + " WHERE f.id IN (" + placeholders(count) + ")";
    Params params(file_ids.begin() + static_cast<std::ptrdiff_t>(at),
                  file_ids.begin() + static_cast<std::ptrdiff_t>(at + count));
    // The ids are already in `params`, matching the IN list that precedes the conditions in the
    // text.
    append_conditions(sql, params, conditions);
    Statement statement = conn.prepare(sql);
    statement.bind_each(params);
    for (const Statement::Row& r : statement.rows()) {
      SearchRouteRow row = search_route_row(r);
      const std::int64_t id = row.file_id;
      rows[id] = std::move(row);
    }
  }
  return rows;
}

std::optional<SearchRouteRow> fetch_search_route_row(Connection& conn, std::int64_t file_id,
                                                     const std::vector<SqlCondition>& conditions) {
  // There is no status test here, so a removed file is returned unless a condition excludes it;
  // the listing below does exclude it.
  std::string sql = std::string(kRowColumns) + " WHERE f.id = ?";
  Params params = {file_id};
  append_conditions(sql, params, conditions);
  Statement statement = conn.prepare(sql);
  statement.bind_each(params);
  if (!statement.step()) return std::nullopt;
  return search_route_row(statement.row());
}

std::vector<SearchRouteRow> browse_search_route_rows(Connection& conn,
                                                     const std::vector<SqlCondition>& conditions,
                                                     std::int64_t limit, std::int64_t offset) {
  std::string sql = std::string(kRowColumns) + " WHERE f.status != 'removed'";
  Params params;
  append_conditions(sql, params, conditions);
  // "IS NULL" gives 0 for dated files and 1 for the others, which puts the undated last. The id
  // settles equal times, so pages do not overlap while the data stays the same: ids 3 and 7 both
  // at time 100 and an undated 9 come out as 7, 3, 9.
  sql +=
      " ORDER BY f.modified_at IS NULL, f.modified_at DESC, f.id DESC"
      " LIMIT ? OFFSET ?";
  // These fill the last two placeholders, so they must follow the conditions' values.
  params.emplace_back(limit);
  params.emplace_back(offset);
  Statement statement = conn.prepare(sql);
  statement.bind_each(params);
  std::vector<SearchRouteRow> rows;
  for (const Statement::Row& r : statement.rows()) rows.push_back(search_route_row(r));
  return rows;
}

std::map<std::int64_t, std::int64_t> live_duplicate_member_counts(
    Connection& conn, const std::vector<std::int64_t>& group_ids) {
  std::map<std::int64_t, std::int64_t> out;
  // With no groups there is nothing to count, and no statement is run.
  if (group_ids.empty()) return out;
  Params params(group_ids.begin(), group_ids.end());
  const std::string sql =
      "SELECT duplicate_group_id AS gid, COUNT(*) AS n FROM files"
      " WHERE duplicate_group_id IN (" +
      placeholders(group_ids.size()) + ") AND status != 'removed' GROUP BY duplicate_group_id";
  for (const Row& row : conn.query(sql, params)) {
    out[row["gid"].get<std::int64_t>()] = row["n"].get<std::int64_t>();
  }
  return out;
}

std::map<std::int64_t, std::int64_t> duplicate_groups_of_files(
    Connection& conn, const std::vector<std::int64_t>& file_ids) {
  constexpr std::size_t kChunk = 500;
  std::map<std::int64_t, std::int64_t> out;
  for (std::size_t at = 0; at < file_ids.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, file_ids.size() - at);
    Params params(file_ids.begin() + static_cast<std::ptrdiff_t>(at),
                  file_ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    // Leaving out NULL groups in the query means the integer read below always finds a number.
    const std::string sql =
        "SELECT id, duplicate_group_id AS gid FROM files WHERE duplicate_group_id IS NOT NULL"
        " AND id IN (" + placeholders(n) + ")";
    for (const Row& row : conn.query(sql, params)) {
      out[row["id"].get<std::int64_t>()] = row["gid"].get<std::int64_t>();
    }
  }
  return out;
}

std::optional<VisionDebugFacts> fetch_vision_debug_facts(Connection& conn, std::int64_t file_id) {
  // Left joins keep the file's row when it has no metadata or no embedding, so an empty result
  // means that the file itself is missing.
  Statement statement = conn.prepare(
      "SELECT f.id AS id, f.filename AS filename, f.mime_type AS mime_type,"
      " m.thumbnail_path AS thumbnail_path, v.model_name AS model_name,"
      " v.embedding AS embedding"
      " FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id"
      " LEFT JOIN vision_embeddings v ON v.file_id = f.id WHERE f.id = ?");
  statement.bind(file_id);
  if (!statement.step()) return std::nullopt;
  const Statement::Row r = statement.row();
  VisionDebugFacts facts{.file_id = r.int64(0),
                         .filename = r.text(1),
                         .mime_type = r.optional_text(2),
                         .thumbnail_path = r.optional_text(3),
                         .model_name = r.optional_text(4)};
  // Only the length of the blob is kept. A NULL leaves the field empty, which stays distinct from
  // an embedding of zero bytes.
  if (!r.is_null(5)) facts.embedding_bytes = r.blob(5).size();
  return facts;
}

}  // namespace lumatrove::db
