// Full-text search over fts_index with weighted bm25() ranking and snippets.
#include "lumatrove/db/fts_queries.h"

#include <algorithm>
#include <array>
#include <utility>

namespace lumatrove::db {

namespace {

// Snippet columns in the order they are asked to explain a match: the name is shown anyway and
// body text explains least, so both come last.
constexpr std::array<std::pair<const char*, int>, 6> kSnippetPriority = {{
    {"title", 3},
    {"author", 4},
    {"gps_location", 6},
    {"insight_text", 5},
    {"filename", 1},
    {"extracted_text", 2},
}};

std::string snippet_select() {
  std::string sql = "SELECT file_id";
  for (const auto& [name, index] : kSnippetPriority) {
    sql +=
        ", snippet(fts_index, " + std::to_string(index) + ", '**', '**', '...', 20) AS s_" + name;
  }
  sql += std::string(" FROM fts_index WHERE fts_index MATCH ? ORDER BY ") + BM25_EXPR +
         ", file_id LIMIT ? OFFSET ?";
  return sql;
}

bool is_marked(const Json& snippet) {
  return snippet.is_string() &&
         snippet.get_ref<const std::string&>().find("**") != std::string::npos;
}

}  // namespace

std::string sanitize_fts_query(std::string_view query) {
  std::string out(query);
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

std::vector<Row> fts_search(Connection& conn, std::string_view query, std::int64_t limit,
                            std::int64_t offset) {
  static const std::string sql = std::string(
                                     "SELECT file_id FROM fts_index WHERE fts_index MATCH ? "
                                     "ORDER BY ") +
                                 BM25_EXPR + ", file_id LIMIT ? OFFSET ?";
  return conn.query(sql, {sanitize_fts_query(query), limit, offset});
}

std::vector<Row> fts_search_with_snippets(Connection& conn, std::string_view query,
                                          std::int64_t limit, std::int64_t offset) {
  static const std::string sql = snippet_select();
  std::vector<Row> results;
  conn.for_each(sql, {sanitize_fts_query(query), limit, offset}, [&results](const Row& row) {
    Row out = Row::object();
    out["file_id"] = row["file_id"];
    const Json& body = row["s_extracted_text"];
    Json chosen = nullptr;
    Json source = nullptr;
    for (const auto& [name, index] : kSnippetPriority) {
      const Json& snippet = row[std::string("s_") + name];
      if (is_marked(snippet)) {
        chosen = snippet;
        source = name;
        break;
      }
    }
    out["fts_snippet"] = chosen;
    out["fts_snippet_extracted_text"] = is_marked(body) ? body : Json(nullptr);
    out["snippet_source"] = source;
    results.push_back(std::move(out));
  });
  return results;
}

}  // namespace lumatrove::db
