// Full-text search over fts_index with weighted bm25() ranking and snippets.
#include "lumatrove/db/fts_queries.h"

#include <algorithm>
#include <map>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lumatrove/db/fts_rank_gather.h"
#include "lumatrove/db/read_pool.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"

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

// Rows ranked beyond the page that are read by rank alone, to find where the page's last rank
// ends; a tie longer than this falls back to ordering every match by file id.
constexpr std::int64_t kTieWindow = 1000;

// Lists the rows whose file id is not their row id; present from the catalog version that adds it.
constexpr const char* kMisfiledIndex = "idx_fts_index_misfiled";
// More misfiled rows than this are not looked up one by one; pages are then ordered by file id.
constexpr std::int64_t kMaxMisfiled = 512;

// A condition on the row's file id, read from `id_column`.
std::string not_removed(const std::string& id_column) {
  return id_column + " NOT IN (SELECT id FROM files WHERE status = 'removed')";
}

// The snippets of matching rows, asked in priority order; the caller names the rows.
std::string snippet_select() {
  std::string sql = "SELECT rowid";
  for (const auto& [name, index] : kSnippetPriority) {
    sql +=
        ", snippet(fts_index, " + std::to_string(index) + ", '**', '**', '...', 20) AS s_" + name;
  }
  return sql + " FROM fts_index WHERE fts_index MATCH ?";
}

// Whether the expression holds a prefix ("budg*"): FTS5 merges the lists of every word that
// starts with it each time the expression is run.
bool has_prefix(std::string_view expression) {
  return expression.find('*') != std::string_view::npos;
}

// The longest prefix, in characters, whose merge is left to one connection: the words that start
// with one or two letters are most of the index, and merging their lists costs more than ranking
// all of their matches.
constexpr std::size_t kShortPrefixChars = 2;

// Whether the expression holds a prefix of at most kShortPrefixChars characters ("vi*" or
// "\"vi\" *"). FTS5 merges the lists of every word that starts with it for each statement that runs
// the expression, whatever range of row ids the statement reads, so a split over connections
// repeats the whole merge on each.
bool has_short_prefix(std::string_view expression) {
  for (std::size_t star = expression.find('*'); star != std::string_view::npos;
       star = expression.find('*', star + 1)) {
    std::size_t end = star;
    while (end > 0 && expression[end - 1] == ' ') --end;
    std::size_t begin = end;
    if (end > 0 && expression[end - 1] == '"') {
      // A quoted phrase: its last word is the prefix.
      --end;
      begin = end;
      while (begin > 0 && expression[begin - 1] != '"' && expression[begin - 1] != ' ') --begin;
    } else {
      while (begin > 0 && expression[begin - 1] != ' ' && expression[begin - 1] != '(' &&
             expression[begin - 1] != ':' && expression[begin - 1] != '"') {
        --begin;
      }
    }
    std::size_t chars = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if ((static_cast<unsigned char>(expression[i]) & 0xC0) != 0x80) ++chars;
    }
    if (chars > 0 && chars <= kShortPrefixChars) return true;
  }
  return false;
}

// The ranked page the direct way: file_id is read for every match.
std::vector<RankedFtsRow> ranked_by_reading_all(Connection& conn, const std::string& rank_sql,
                                                std::string_view expression, std::int64_t limit,
                                                std::int64_t offset, bool skip_removed) {
  const std::string id_column = fts_file_id_column(conn);
  std::string sql =
      "SELECT rowid, " + id_column + " AS file_id FROM fts_index WHERE fts_index MATCH ?";
  if (skip_removed) sql += " AND " + not_removed(id_column);
  sql += " ORDER BY " + rank_sql + ", " + id_column + " LIMIT ? OFFSET ?";
  std::vector<RankedFtsRow> out;
  conn.for_each(sql, {std::string(expression), limit, offset}, [&out](const Row& row) {
    out.push_back({row["rowid"].get<std::int64_t>(), row["file_id"]});
  });
  return out;
}

// A JSON array of the values, for "IN (SELECT value FROM json_each(?))".
template <class Range, class Get>
std::string json_array_of(const Range& range, Get get) {
  Json array = Json::array();
  for (const auto& item : range) array.push_back(get(item));
  return array.dump();
}

std::optional<std::int64_t> integer_file_id(const Json& file_id) {
  if (!file_id.is_number_integer()) return std::nullopt;
  return file_id.get<std::int64_t>();
}

// The rows whose file id is not their row id, by row id; none for a table that keeps no copy of
// its rows (its row id is the file id by definition); nothing when the index that lists them is
// missing (a catalog not yet migrated), when one holds a file id that is not an integer or when
// they are too many to handle one by one.
std::optional<std::unordered_map<std::int64_t, std::int64_t>> misfiled_rows(Connection& conn) {
  if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                      {std::string(kMisfiledIndex)})) {
    if (!fts_keeps_own_copy(conn)) return std::unordered_map<std::int64_t, std::int64_t>{};
    return std::nullopt;
  }
  std::unordered_map<std::int64_t, std::int64_t> out;
  bool usable = true;
  // The condition is the index's own, so that only its entries are read.
  conn.for_each(
      "SELECT id, c0 FROM fts_index_content WHERE typeof(c0) IS NOT 'integer' OR "
      "c0 IS NOT id LIMIT ?",
      {kMaxMisfiled + 1}, [&](const Row& row) {
        if (!row["c0"].is_number_integer()) {
          usable = false;
          return;
        }
        out[row["id"].get<std::int64_t>()] = row["c0"].get<std::int64_t>();
      });
  if (!usable || static_cast<std::int64_t>(out.size()) > kMaxMisfiled) return std::nullopt;
  return out;
}

// Up to `count` consecutive ranges of row ids that together hold every row of fts_index, about
// equally wide; none for an empty index.
std::vector<std::pair<std::int64_t, std::int64_t>> row_id_ranges(Connection& conn,
                                                                 std::size_t count) {
  // Two queries: SQLite reads one end of the key alone only for a lone min() or max().
  const Json low = conn.scalar("SELECT min(id) FROM fts_index_docsize");
  const Json high = conn.scalar("SELECT max(id) FROM fts_index_docsize");
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (!low.is_number_integer() || !high.is_number_integer() || count == 0) return out;
  const auto first = low.get<std::int64_t>();
  const auto last = high.get<std::int64_t>();
  const auto width = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
  const std::uint64_t step = width / count + 1;
  for (std::uint64_t start = 0; start <= width; start += step) {
    const std::uint64_t end = std::min(width, start + step - 1);
    out.emplace_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + start),
                     static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + end));
    if (end == width) break;
  }
  return out;
}

// Snippet rows (snippet_select) by row id.
using SnippetRows = std::unordered_map<std::int64_t, Row>;

// The weights of `rank_sql` as rank_gather takes them (", 0.0, 10.0, ...)" or ")") when it is a
// bm25() over fts_index; nothing for any other ranking.
std::optional<std::string> bm25_weights(const std::string& rank_sql) {
  static constexpr std::string_view kBm25 = "bm25(fts_index";
  if (!rank_sql.starts_with(kBm25)) return std::nullopt;
  std::string rest = rank_sql.substr(kBm25.size());
  if (!rest.starts_with(',') && !rest.starts_with(')')) return std::nullopt;
  return rest;
}

// One pass of rank_gather over the matches of `expression` on `conn`, within the row ids
// [low, high] when given; removed files (by row id) are counted but not ranked.
RankGather gathered(Connection& conn, const std::string& weights, std::string_view expression,
                    std::int64_t wanted, bool skip_removed,
                    std::optional<std::pair<std::int64_t, std::int64_t>> range,
                    SnippetRows* snippets) {
  RankGather gather;
  gather.wanted = wanted;
  // Removed files are looked up only for the rows that would be kept, not once per match.
  std::vector<std::int64_t> removed;
  if (skip_removed) {
    removed =
        range ? conn.integer_column(
                    "SELECT id FROM files WHERE status = 'removed' AND id >= ? AND id <= ? "
                    "ORDER BY id",
                    {range->first, range->second})
              : conn.integer_column("SELECT id FROM files WHERE status = 'removed' ORDER BY id");
    gather.left_out = &removed;
  }
  // With snippets, each kept row's are made as it is kept: far fewer rows than the matches, and
  // no second merge of a prefix's word lists to find the page's rows again.
  std::string sql =
      snippets ? snippet_select() : "SELECT count(*) FROM fts_index WHERE fts_index MATCH ?";
  Params params{std::string(expression)};
  if (range) {
    sql += " AND rowid >= ? AND rowid <= ?";
    params.emplace_back(range->first);
    params.emplace_back(range->second);
  }
  sql += std::string(" AND ") + kRankGatherFunction + "(fts_index, ?" + weights;
  if (snippets) {
    conn.run_with_pointer(sql, std::move(params), &gather, kRankGatherPointer,
                          [snippets](const Row& row) {
                            (*snippets)[row["rowid"].get<std::int64_t>()] = row;
                          });
  } else {
    conn.run_with_pointer(sql, std::move(params), &gather, kRankGatherPointer);
  }
  return gather;
}

// The ranked page when every row but the `misfiled` ones has its row id as file id: the index
// orders the others by (rank, row id), which is (rank, file id), so the first rows of that order
// and the matching misfiled rows, merged, hold the page. No stored row is read.
std::vector<RankedFtsRow> ranked_by_row_id(
    std::span<Connection* const> lanes, const std::string& rank_sql, std::string_view expression,
    std::int64_t limit, std::int64_t offset, bool skip_removed,
    const std::unordered_map<std::int64_t, std::int64_t>& misfiled, SnippetRows* snippets) {
  struct Ranked {
    double rank;
    std::int64_t rowid;
    std::int64_t file_id;
  };
  const auto rank_of = [](const Row& row) {
    const Json& rank = row["rank_value"];
    return rank.is_number() ? rank.get<double>() : 0.0;
  };
  Connection& conn = *lanes.front();
  const std::int64_t page_end = offset + limit;
  const std::int64_t wanted = page_end + static_cast<std::int64_t>(misfiled.size());
  // Removed files are left out by row id, which is their file id here; misfiled rows come next.
  std::string sql =
      "SELECT rowid, " + rank_sql + " AS rank_value FROM fts_index WHERE fts_index MATCH ?";
  if (skip_removed) sql += " AND rowid NOT IN (SELECT id FROM files WHERE status = 'removed')";
  std::vector<Ranked> rows;
  // Rows gathered from several parts: the best `wanted` of them, the misfiled ones then left out.
  const auto keep_best = [&](std::vector<Ranked>& gathered) {
    std::sort(gathered.begin(), gathered.end(), [](const Ranked& a, const Ranked& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.rowid < b.rowid;
    });
    if (static_cast<std::int64_t>(gathered.size()) > wanted)
      gathered.resize(static_cast<std::size_t>(wanted));
    std::erase_if(gathered, [&misfiled](const Ranked& r) { return misfiled.contains(r.rowid); });
  };
  // A short prefix is ranked on one connection: each further one would merge its lists again.
  const auto ranges = lanes.size() > 1 && !has_short_prefix(expression)
                          ? row_id_ranges(conn, lanes.size())
                          : std::vector<std::pair<std::int64_t, std::int64_t>>{};
  const std::optional<std::string> weights = bm25_weights(rank_sql);
  bool ranked = false;
  if (weights) {
    // bm25() merges the word lists of a prefix twice on every connection, once to match and once
    // to count the matches for its weight, and takes the length of every match: a prefix that
    // matches most rows costs that many times a full merge. One pass of rank_gather on each
    // connection merges once and keeps only the rows that may be among its range's best; the
    // weight comes from the matches of every range together.
    std::vector<RankGather> parts(std::max<std::size_t>(ranges.size(), 1));
    std::vector<SnippetRows> part_snippets(parts.size());
    if (ranges.size() > 1) {
      std::vector<std::function<void()>> tasks;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        tasks.push_back([&, i] {
          parts[i] = gathered(*lanes[i], *weights, expression, wanted, skip_removed, ranges[i],
                              snippets ? &part_snippets[i] : nullptr);
        });
      }
      run_concurrently(tasks);
    } else {
      parts[0] = gathered(conn, *weights, expression, wanted, skip_removed, std::nullopt,
                          snippets ? &part_snippets[0] : nullptr);
    }
    if (std::none_of(parts.begin(), parts.end(), [](const RankGather& g) { return g.failed; })) {
      std::int64_t matches = 0;
      for (const auto& part : parts) matches += part.matches;
      for (const auto& part : parts) {
        for (const auto& [value, rowid] : part.kept) {
          const double rank = part.lone_phrase ? lone_phrase_bm25(value, part.rows, matches)
                                               : -1.0 * value;
          rows.push_back({rank, rowid, rowid});
        }
      }
      keep_best(rows);
      ranked = true;
      if (snippets) {
        for (auto& part : part_snippets) snippets->merge(part);
      }
    } else {
      rows.clear();
      logging::named_logger("lumatrove.db.fts_queries")
          .warning("the full-text index could not be read in one pass; ranked by bm25() instead");
    }
  }
  if (!ranked && ranges.size() > 1) {
    // The best `wanted` rows of the whole index are among the best `wanted` of their ranges.
    const std::string ranged = sql +
                               " AND rowid >= ? AND rowid <= ? ORDER BY rank_value, rowid "
                               "LIMIT ?";
    std::vector<std::vector<Ranked>> parts(ranges.size());
    std::vector<std::function<void()>> tasks;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      tasks.push_back([&, i] {
        lanes[i]->for_each(ranged,
                           {std::string(expression), ranges[i].first, ranges[i].second, wanted},
                           [&](const Row& row) {
                             const auto rowid = row["rowid"].get<std::int64_t>();
                             parts[i].push_back({rank_of(row), rowid, rowid});
                           });
      });
    }
    run_concurrently(tasks);
    for (auto& part : parts) rows.insert(rows.end(), part.begin(), part.end());
    keep_best(rows);
  } else if (!ranked) {
    conn.for_each(sql + " ORDER BY rank_value, rowid LIMIT ?", {std::string(expression), wanted},
                  [&](const Row& row) {
                    const auto rowid = row["rowid"].get<std::int64_t>();
                    if (!misfiled.contains(rowid)) rows.push_back({rank_of(row), rowid, rowid});
                  });
  }
  if (!misfiled.empty()) {
    // One range read: FTS5 would match the whole expression again for every value of an IN list.
    std::int64_t low = misfiled.begin()->first;
    std::int64_t high = low;
    for (const auto& entry : misfiled) {
      low = std::min(low, entry.first);
      high = std::max(high, entry.first);
    }
    conn.for_each("SELECT rowid, " + rank_sql +
                      " AS rank_value FROM fts_index WHERE fts_index MATCH ? AND rowid >= ? AND "
                      "rowid <= ?",
                  {std::string(expression), low, high}, [&](const Row& row) {
                    const auto rowid = row["rowid"].get<std::int64_t>();
                    if (auto it = misfiled.find(rowid); it != misfiled.end()) {
                      rows.push_back({rank_of(row), rowid, it->second});
                    }
                  });
    if (skip_removed) {
      std::unordered_set<std::int64_t> removed;
      conn.for_each(
          "SELECT id FROM files WHERE status = 'removed' AND id IN (SELECT value FROM "
          "json_each(?))",
          {json_array_of(misfiled, [](const auto& e) { return e.second; })},
          [&removed](const Row& row) { removed.insert(row["id"].get<std::int64_t>()); });
      std::erase_if(rows, [&](const Ranked& r) {
        return r.rowid != r.file_id && removed.contains(r.file_id);
      });
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.file_id < b.file_id;
  });
  std::vector<RankedFtsRow> out;
  for (std::size_t i = static_cast<std::size_t>(offset);
       i < rows.size() && static_cast<std::int64_t>(i) < page_end; ++i) {
    out.push_back({rows[i].rowid, Json(rows[i].file_id)});
  }
  return out;
}

std::vector<RankedFtsRow> ranked_in_tie_window(Connection& conn, const std::string& rank_sql,
                                               std::string_view expression, std::int64_t limit,
                                               std::int64_t offset, bool skip_removed);

// The page as ranked_fts_rows gives it; where `snippets` is given, the snippet rows of some or
// all of the page's rows (and of others) may be added to it on the way.
std::vector<RankedFtsRow> ranked_rows(std::span<Connection* const> lanes,
                                      const std::string& rank_sql, std::string_view expression,
                                      std::int64_t limit, std::int64_t offset, bool skip_removed,
                                      SnippetRows* snippets);

}  // namespace

bool fts_keeps_own_copy(Connection& conn) {
  auto copy = conn.prepare(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'fts_index_content'");
  return copy.step();
}

const char* fts_file_id_column(Connection& conn) {
  return fts_keeps_own_copy(conn) ? "file_id" : "rowid";
}

std::string sanitize_fts_query(std::string_view query) {
  std::string out(query);
  std::replace(out.begin(), out.end(), '-', ' ');
  // FTS5 runs a text that starts with "*" as one of its internal commands ("*reads" answers a
  // made-up row), not as a query; after a blank it is the query language's misplaced star.
  if (out.starts_with('*')) out.insert(out.begin(), ' ');
  return out;
}

std::string literal_fts_query(std::string_view text) {
  std::string out;
  for (std::string word : util::split_whitespace(text)) {
    bool prefix = false;
    // A bare "*" has nothing to extend: quoted, it holds no token, like any word of punctuation.
    if (word.size() > 1 && word.back() == '*' && word.find_first_not_of('*') != std::string::npos) {
      while (!word.empty() && word.back() == '*') word.pop_back();
      prefix = true;
    }
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += prefix ? "\" *" : "\"";
  }
  return out;
}

std::vector<RankedFtsRow> ranked_fts_rows(Connection& conn, const std::string& rank_sql,
                                          std::string_view expression, std::int64_t limit,
                                          std::int64_t offset, bool skip_removed) {
  Connection* const lanes[] = {&conn};
  return ranked_fts_rows(lanes, rank_sql, expression, limit, offset, skip_removed);
}

std::vector<RankedFtsRow> ranked_fts_rows(std::span<Connection* const> lanes,
                                          const std::string& rank_sql, std::string_view expression,
                                          std::int64_t limit, std::int64_t offset,
                                          bool skip_removed) {
  return ranked_rows(lanes, rank_sql, expression, limit, offset, skip_removed, nullptr);
}

namespace {

std::vector<RankedFtsRow> ranked_rows(std::span<Connection* const> lanes,
                                      const std::string& rank_sql, std::string_view expression,
                                      std::int64_t limit, std::int64_t offset, bool skip_removed,
                                      SnippetRows* snippets) {
  Connection& conn = *lanes.front();
  offset = std::max<std::int64_t>(offset, 0);
  // No index holds anywhere near this many rows: a page that starts further is empty, and a limit
  // beyond it is no limit short of the end. Both bounds keep offset + limit, and the tie window
  // after it, within range below.
  constexpr std::int64_t kFurthest = (std::numeric_limits<std::int64_t>::max() - kTieWindow) / 2;
  if (offset > kFurthest) return {};
  limit = std::min(limit, kFurthest);
  if (limit < 0)
    return ranked_by_reading_all(conn, rank_sql, expression, limit, offset, skip_removed);
  if (auto misfiled = misfiled_rows(conn)) {
    return ranked_by_row_id(lanes, rank_sql, expression, limit, offset, skip_removed, *misfiled,
                            snippets);
  }
  return ranked_in_tie_window(conn, rank_sql, expression, limit, offset, skip_removed);
}

}  // namespace

namespace {

std::vector<RankedFtsRow> ranked_in_tie_window(Connection& conn, const std::string& rank_sql,
                                               std::string_view expression, std::int64_t limit,
                                               std::int64_t offset, bool skip_removed) {
  // Reading file_id loads the whole stored row, body text included, so the rows are first ranked
  // by row id alone. Every row ranked up to the page's last rank lies within the window when the
  // window ends on a worse rank; only those rows are read and put in the exact order.
  const std::int64_t page_end = offset + limit;
  const std::int64_t window = page_end + kTieWindow;
  struct Ranked {
    double rank;
    std::int64_t rowid;
    Json file_id;
  };
  std::vector<Ranked> rows;
  conn.for_each("SELECT rowid, " + rank_sql +
                    " AS rank_value FROM fts_index WHERE fts_index MATCH ? ORDER BY rank_value "
                    "LIMIT ?",
                {std::string(expression), window}, [&rows](const Row& row) {
                  const Json& rank = row["rank_value"];
                  rows.push_back({rank.is_number() ? rank.get<double>() : 0.0,
                                  row["rowid"].get<std::int64_t>(), nullptr});
                });
  const bool all_rows = static_cast<std::int64_t>(rows.size()) < window;
  if (!all_rows) {
    const double last = rows[static_cast<std::size_t>(page_end > 0 ? page_end - 1 : 0)].rank;
    if (!(rows.back().rank > last)) {
      return ranked_by_reading_all(conn, rank_sql, expression, limit, offset, skip_removed);
    }
    rows.erase(
        std::find_if(rows.begin(), rows.end(), [last](const Ranked& r) { return r.rank > last; }),
        rows.end());
  }
  if (rows.empty()) return {};

  std::unordered_map<std::int64_t, Json> file_ids;
  conn.for_each(
      std::string("SELECT rowid, ") + fts_file_id_column(conn) +
          " AS file_id FROM fts_index WHERE rowid IN (SELECT value FROM json_each(?))",
      {json_array_of(rows, [](const Ranked& r) { return r.rowid; })},
      [&file_ids](const Row& row) { file_ids[row["rowid"].get<std::int64_t>()] = row["file_id"]; });
  for (auto& r : rows) {
    auto it = file_ids.find(r.rowid);
    // Integers order as SQLite orders them; any other stored value is left to SQLite.
    if (it == file_ids.end() || !it->second.is_number_integer()) {
      return ranked_by_reading_all(conn, rank_sql, expression, limit, offset, skip_removed);
    }
    r.file_id = it->second;
  }
  if (skip_removed) {
    std::unordered_set<std::int64_t> removed;
    conn.for_each(
        "SELECT id FROM files WHERE status = 'removed' AND id IN (SELECT value FROM json_each(?))",
        {json_array_of(rows, [](const Ranked& r) { return r.file_id; })},
        [&removed](const Row& row) { removed.insert(row["id"].get<std::int64_t>()); });
    std::erase_if(rows, [&removed](const Ranked& r) {
      return removed.contains(r.file_id.get<std::int64_t>());
    });
    // Rows left out may have to be replaced by rows ranked beyond the window.
    if (!all_rows && static_cast<std::int64_t>(rows.size()) < page_end) {
      return ranked_by_reading_all(conn, rank_sql, expression, limit, offset, skip_removed);
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.file_id.get<std::int64_t>() < b.file_id.get<std::int64_t>();
  });
  std::vector<RankedFtsRow> out;
  for (std::size_t i = static_cast<std::size_t>(offset);
       i < rows.size() && static_cast<std::int64_t>(i) < page_end; ++i) {
    out.push_back({rows[i].rowid, rows[i].file_id});
  }
  return out;
}

}  // namespace

namespace {

// Pooled connections a full-text page is ranked on.
constexpr std::size_t kSearchLanes = 4;
// Indexed rows from which reading on pooled connections pays for opening them: each new
// connection first reads the catalog's whole schema, which costs a one-off search (the command
// line) more than reading a smaller index on the caller's connection.
constexpr std::int64_t kLanesPayOffRows = 50000;

}  // namespace

bool pooled_reads_pay_off(Connection& conn, std::size_t count) {
  if (conn.in_transaction()) return false;
  if (const auto pool = ReadPool::for_catalog(conn); pool && pool->open_count() >= count) {
    return true;
  }
  const Json last = conn.scalar("SELECT max(id) FROM fts_index_docsize");
  return last.is_number_integer() && last.get<std::int64_t>() >= kLanesPayOffRows;
}

namespace {

// The bm25 page of `expression`, ranked on pooled read connections to the caller's catalog file
// where they pay off; on the caller's connection alone when they do not, when it holds an open
// transaction (whose writes only it sees), has no catalog file, or no pooled connection can be
// had.
std::vector<RankedFtsRow> ranked_search_page(Connection& conn, const std::string& expression,
                                             std::int64_t limit, std::int64_t offset,
                                             bool skip_removed, SnippetRows* snippets = nullptr) {
  ReadLease lease;
  if (pooled_reads_pay_off(conn, kSearchLanes)) {
    lease = lease_beside(conn, kSearchLanes, logging::named_logger("lumatrove.db.fts_queries"),
                         "read connections for a full-text page",
                         "ranked on the caller's connection");
  }
  if (!lease.empty()) {
    std::vector<Connection*> lanes;
    for (std::size_t i = 0; i < lease.size(); ++i) lanes.push_back(&lease.at(i));
    return ranked_rows(lanes, kBm25Expr, expression, limit, offset, skip_removed, snippets);
  }
  Connection* const lanes[] = {&conn};
  return ranked_rows(lanes, kBm25Expr, expression, limit, offset, skip_removed, snippets);
}

}  // namespace

std::vector<FtsHit> fts_search(Connection& conn, std::string_view query, std::int64_t limit,
                               std::int64_t offset, bool include_removed) {
  std::vector<FtsHit> out;
  for (const auto& row :
       ranked_search_page(conn, sanitize_fts_query(query), limit, offset, !include_removed)) {
    out.push_back({integer_file_id(row.file_id)});
  }
  return out;
}

namespace {

// The snippet rows of the page's rows, into `snippets`.
void read_snippets(Connection& conn, const std::string& expression,
                   const std::vector<RankedFtsRow>& page, SnippetRows& snippets) {
  const std::string rowids = json_array_of(page, [](const RankedFtsRow& r) { return r.rowid; });
  // The rows are looked up by row id, each one running the expression again; with a prefix, whose
  // merge that would repeat for each row, the page is read in one pass over the range of its row
  // ids instead, the other rows of the range left out before any snippet is made ("+" keeps the
  // list of ids from being taken as lookups).
  static const std::string by_row =
      snippet_select() + " AND rowid IN (SELECT value FROM json_each(?))";
  static const std::string by_range = snippet_select() +
                                      " AND rowid >= ? AND rowid <= ? AND (+rowid) IN "
                                      "(SELECT value FROM json_each(?))";
  const bool prefix = has_prefix(expression);
  Params params{expression};
  if (prefix) {
    const auto [low, high] = std::minmax_element(
        page.begin(), page.end(),
        [](const RankedFtsRow& a, const RankedFtsRow& b) { return a.rowid < b.rowid; });
    params.emplace_back(low->rowid);
    params.emplace_back(high->rowid);
  }
  params.emplace_back(rowids);
  conn.for_each(prefix ? by_range : by_row, params, [&snippets](const Row& row) {
    snippets[row["rowid"].get<std::int64_t>()] = row;
  });
}

// A snippet column's text when it holds a marked match.
std::optional<std::string> marked_snippet(const Row& row, const std::string& column) {
  const Json& snippet = row[column];
  if (!snippet.is_string()) return std::nullopt;
  std::string text = snippet.get<std::string>();
  if (text.find("**") == std::string::npos) return std::nullopt;
  return text;
}

}  // namespace

std::vector<FtsSnippetHit> fts_search_with_snippets(Connection& conn, std::string_view query,
                                                    std::int64_t limit, std::int64_t offset,
                                                    bool include_removed) {
  const std::string expression = sanitize_fts_query(query);
  std::vector<FtsSnippetHit> results;
  // The ranking may make the snippets of the rows it keeps; the others are made for the page's
  // rows that lack them, in one statement. Per row: the first marked snippet in priority order,
  // its column, and the marked body snippet.
  SnippetRows snippets;
  const std::vector<RankedFtsRow> page =
      ranked_search_page(conn, expression, limit, offset, !include_removed, &snippets);
  if (page.empty()) return results;
  std::vector<RankedFtsRow> missing;
  for (const auto& ranked : page) {
    if (!snippets.contains(ranked.rowid)) missing.push_back(ranked);
  }
  if (!missing.empty()) read_snippets(conn, expression, missing, snippets);
  for (const auto& ranked : page) {
    const auto found = snippets.find(ranked.rowid);
    if (found == snippets.end()) continue;
    FtsSnippetHit hit{integer_file_id(ranked.file_id), std::nullopt,
                      marked_snippet(found->second, "s_extracted_text"), std::nullopt};
    for (const auto& [name, index] : kSnippetPriority) {
      if (auto text = marked_snippet(found->second, std::string("s_") + name)) {
        hit.fts_snippet = std::move(text);
        hit.snippet_source = name;
        break;
      }
    }
    results.push_back(std::move(hit));
  }
  return results;
}

}  // namespace lumatrove::db
