// What the lexical providers share: the candidate reads and the term details from stored text.
#include "lumatrove/search/lexical_reads.h"

#include <algorithm>
#include <unordered_set>

#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/read_pool.h"
#include "lumatrove/search/place_names.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search::lexical {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.providers");
  return logger;
}

}  // namespace

// Inside a catch block: one log line for a step that degrades to nothing.
void log_failure(std::string_view where, std::string_view consequence) {
  util::log_swallowed_failure(log(), where, consequence);
}

namespace {

std::string status_in(Statuses statuses, db::Params& params) {
  std::string sql = "(";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back(statuses[i]);
  }
  return sql + ")";
}

}  // namespace

// Patterns are lower-cased text, and LIKE ignores the case of ASCII letters only, as lower()
// folds only those: "column LIKE pattern" matches exactly the rows "lower(column) LIKE pattern"
// does, without copying every value.
std::string like_pattern(const std::string& text) {
  return "%" + text + "%";
}

namespace {

// Ends a scoring subquery; the limit keeps SQLite from folding it into the outer query, which
// would compute the score again for the filter and the order.
constexpr const char* kScoredOnce = " LIMIT -1";

}  // namespace

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::string> snippet_of(const std::string& text) {
  if (util::trim(text).empty()) return std::nullopt;
  return util::cp_cut(text, kSnippetChars);
}

// The detail of a provider whose text is matched by plain substring coverage.
TermMatchDetail coverage_detail(const std::string& provider, const char* field,
                                const QueryTerms& terms, const std::string& text) {
  TermMatchDetail detail;
  detail.provider = provider;
  auto [matched, missing] = term_coverage(terms.tokens, text);
  detail.matched_terms = std::move(matched);
  detail.missing_terms = std::move(missing);
  detail.phrases_matched = phrases_present(terms.phrases, text);
  detail.match_field = field;
  detail.raw_text_snippet = snippet_of(text);
  return detail;
}

namespace {

// The listed columns of a row joined with single blanks, a missing value counting as empty text.
std::string joined_columns(const Row& row, const std::vector<const char*>& columns) {
  std::vector<std::string> parts;
  for (const char* column : columns) parts.push_back(text_of(row[column]));
  return util::join(parts, " ");
}

std::string column_list(const std::vector<const char*>& columns) {
  std::vector<std::string> names(columns.begin(), columns.end());
  return util::join(names, ", ");
}

}  // namespace

// A JSON array of the ids, for "IN (SELECT value FROM json_each(?))".
std::string id_array(const std::vector<std::int64_t>& ids) {
  return Json(ids).dump();
}

// The joined metadata text of each file, from one query; files without a metadata row get empty
// text, as joined_metadata gives them. Throws SqliteError when the rows cannot be read.
std::unordered_map<std::int64_t, std::string> joined_metadata_of(
    db::Connection& conn, const std::vector<std::int64_t>& file_ids,
    const std::vector<const char*>& columns) {
  std::unordered_map<std::int64_t, std::string> out;
  for (std::int64_t id : file_ids) out[id];
  conn.for_each("SELECT file_id, " + column_list(columns) +
                    " FROM file_metadata WHERE file_id IN (SELECT value FROM json_each(?))",
                {id_array(file_ids)}, [&](const Row& row) {
                  // file_id is the table's key: one row per file.
                  out[row["file_id"].get<std::int64_t>()] = joined_columns(row, columns);
                });
  return out;
}

// Coverage details of many files over the joined text of `columns`.
std::unordered_map<std::int64_t, TermMatchDetail> coverage_details(
    db::Connection& conn, const std::string& provider, const char* field, const std::string& query,
    const std::vector<std::int64_t>& file_ids, const std::vector<const char*>& columns) {
  const QueryTerms terms(query);
  std::unordered_map<std::int64_t, TermMatchDetail> out;
  for (const auto& [id, text] : joined_metadata_of(conn, file_ids, columns)) {
    out.emplace(id, coverage_detail(provider, field, terms, text));
  }
  return out;
}

// Joins the metadata columns of one file with single blanks; empty text when the row cannot be
// read (the caller then reports every token missing).
std::string joined_metadata(db::Connection& conn, std::int64_t file_id,
                            const std::vector<const char*>& columns) {
  try {
    const auto row = conn.query_one(
        "SELECT " + column_list(columns) + " FROM file_metadata WHERE file_id = ?", {file_id});
    if (!row) return {};
    return joined_columns(*row, columns);
  } catch (const std::exception&) {
    log_failure("reading metadata of file " + std::to_string(file_id),
                "every term counts as missing");
    return {};
  }
}

// Reciprocal-rank scores of the best `budget` full-text matches by `rank_sql`, then file id. The
// index keeps a row after its file is marked removed; a deleted file is never a result, while the
// files of a drive that is merely offline keep theirs.
FileScores fts_ranked_ids(Lanes lanes, const std::string& rank_sql, const std::string& expression,
                          std::int64_t budget) {
  std::vector<std::int64_t> ids;
  for (const auto& row : db::ranked_fts_rows(lanes, rank_sql, expression, budget, 0, true)) {
    ids.push_back(row.file_id.get<std::int64_t>());
  }
  return rank_to_score(ids);
}

namespace {

// The (id, raw) rows of a candidate query, in its order; a missing raw score counts 0.
RawRows raw_rows(db::Connection& conn, const std::string& sql, const db::Params& params) {
  RawRows rows;
  conn.for_each(sql, params, [&rows](const Row& row) {
    const Json& raw = row["raw"];
    rows.push_back({row["id"].get<std::int64_t>(), raw.is_number() ? raw.get<double>() : 0.0});
  });
  return rows;
}

}  // namespace

// Scores from rows ordered best first, divided by the best when it is above 0.
FileScores normalised(const RawRows& rows) {
  FileScores scores;
  const double best = rows.empty() ? 0.0 : rows.front().raw;
  for (const auto& [id, raw] : rows) scores.insert_or_assign(id, best > 0.0 ? raw / best : raw);
  return scores;
}

// Distinct values in first-seen order, each with how often it occurs.
std::vector<std::pair<std::string, std::int64_t>> counted(const std::vector<std::string>& items) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& item : items) {
    auto it =
        std::find_if(out.begin(), out.end(), [&item](const auto& e) { return e.first == item; });
    if (it == out.end()) {
      out.emplace_back(item, 1);
    } else {
      ++it->second;
    }
  }
  return out;
}

namespace {

bool has_table(db::Connection& conn, const char* table) {
  return conn
      .query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                 {std::string(table)})
      .has_value();
}

// The distinct three-character windows of `run`, each quoted as one trigram term.
void add_trigrams(const std::string& run, std::vector<std::string>& terms) {
  std::vector<std::size_t> starts;  // byte offsets of the code points, then the end
  for (std::size_t i = 0; i < run.size(); ++i) {
    if ((static_cast<unsigned char>(run[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(run.size());
  for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
    std::string term = "\"";
    for (std::size_t b = starts[i]; b < starts[i + 3]; ++b) {
      term += run[b] == '"' ? std::string("\"\"") : std::string(1, run[b]);
    }
    term += "\"";
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
  }
}

// The trigram terms of one LIKE needle: those of each run between its wildcards.
std::vector<std::string> needle_trigrams(const std::string& needle) {
  std::vector<std::string> terms;
  std::string run;
  for (char c : needle) {
    if (c == '_' || c == '%') {
      add_trigrams(run, terms);
      run.clear();
    } else {
      run += c;
    }
  }
  add_trigrams(run, terms);
  return terms;
}

// A trigram match expression that every row LIKE "%" + needle + "%" for some needle satisfies:
// every trigram of the needle's literal runs between LIKE wildcards occurs in the row. The
// tokenizer folds case per code point, so the rows are a superset of the LIKE matches, and the
// exact LIKE terms are still applied to them. Nothing when some needle has no run of three
// characters, which the index cannot narrow.
std::optional<std::string> trigram_prefilter(const std::vector<std::string>& needles) {
  std::vector<std::string> alternatives;
  for (const auto& needle : needles) {
    const std::vector<std::string> terms = needle_trigrams(needle);
    if (terms.empty()) return std::nullopt;
    std::string alternative = "(" + util::join(terms, " AND ") + ")";
    if (std::find(alternatives.begin(), alternatives.end(), alternative) == alternatives.end()) {
      alternatives.push_back(std::move(alternative));
    }
  }
  if (alternatives.empty()) return std::nullopt;
  return util::join(alternatives, " OR ");
}

// Up to `count` consecutive ranges of the ids of `table` (an id column "id") that together hold
// all of them, about equally wide; none for an empty table.
std::vector<std::pair<std::int64_t, std::int64_t>> id_ranges(db::Connection& conn,
                                                             const char* table, std::size_t count) {
  // Two queries: SQLite reads one end of the key alone only for a lone min() or max().
  const Json low = conn.scalar(std::string("SELECT min(id) FROM ") + table);
  const Json high = conn.scalar(std::string("SELECT max(id) FROM ") + table);
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (!low.is_number_integer() || !high.is_number_integer() || count == 0) return out;
  const auto first = static_cast<std::uint64_t>(low.get<std::int64_t>());
  const std::uint64_t width = static_cast<std::uint64_t>(high.get<std::int64_t>()) - first;
  const std::uint64_t step = width / count + 1;
  for (std::uint64_t start = 0; start <= width; start += step) {
    const std::uint64_t end = std::min(width, start + step - 1);
    out.emplace_back(static_cast<std::int64_t>(first + start),
                     static_cast<std::int64_t>(first + end));
    if (end == width) break;
  }
  return out;
}

// The best `limit` rows (raw descending, then id) of the candidate query `sql` over parts of the
// rows: part i binds `part_params[i]` and then the limit, and runs on lanes[i] on a thread of its
// own. The best rows overall are among the best of their parts, so when the parts together select
// what one query would, this is that query's result.
RawRows best_of_parts(Lanes lanes, const std::string& sql,
                      const std::vector<db::Params>& part_params, std::int64_t limit) {
  std::vector<RawRows> parts(part_params.size());
  std::vector<std::function<void()>> tasks;
  for (std::size_t i = 0; i < part_params.size(); ++i) {
    tasks.push_back([&, i] {
      db::Params params = part_params[i];
      params.emplace_back(limit);
      parts[i] = raw_rows(*lanes[i], sql, params);
    });
  }
  db::run_concurrently(tasks);
  RawRows best;
  for (const auto& part : parts) best.insert(best.end(), part.begin(), part.end());
  std::sort(best.begin(), best.end(), [](const RawRow& a, const RawRow& b) {
    return a.raw > b.raw || (a.raw == b.raw && a.id < b.id);
  });
  if (static_cast<std::int64_t>(best.size()) > limit) best.resize(static_cast<std::size_t>(limit));
  return best;
}

// A block of ids narrower than this is read in one query: splitting it costs more than it saves.
constexpr std::int64_t kMinSplitBlock = 8192;

// (after, up_to] cut into up to `count` consecutive parts of about equal width.
std::vector<std::pair<std::int64_t, std::int64_t>> split_block(std::int64_t after,
                                                               std::int64_t up_to,
                                                               std::size_t count) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  const std::int64_t width = up_to - after;
  const auto n = static_cast<std::int64_t>(count);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t from = after + width * i / n;
    const std::int64_t to = i + 1 == n ? up_to : after + width * (i + 1) / n;
    if (to > from) out.emplace_back(from, to);
  }
  return out;
}

// " AND (c LIKE ? OR ...)" over the searched columns and the id narrowing's needles; empty when
// the narrowing names none.
std::string needle_filter(const TextSource& text, const Narrowing& n, db::Params& params) {
  if (!n.needles || n.needles->empty()) return {};
  std::string sql;
  for (const auto& needle : *n.needles) {
    for (const char* column : text.searched) {
      if (!column) continue;
      sql += sql.empty() ? "" : " OR ";
      sql += std::string(column) + " LIKE ?";
      params.emplace_back(like_pattern(needle));
    }
  }
  return " AND (" + sql + ")";
}

// Rows read beyond a limit, so that a few files whose status does not count need no second read.
constexpr std::int64_t kStatusSlack = 64;

// The trigram match of a narrowing, restricted to the source's columns.
std::string match_expression(const TextSource& text, const Narrowing& n) {
  return text.index_columns ? std::string(text.index_columns) + " : (" + n.trigram + ")"
                            : n.trigram;
}

}  // namespace

// The best `limit` candidates of one narrowed read, best first. `score_sql` (with its
// parameters, over the columns of alias "t") is a row's raw score, above 0 exactly when the row
// matches; only files of `statuses` count. With `by_id_alone` every match scores 1.0 and the read
// stops at the first `limit` matches in id order.
RawRows scored_rows(Lanes lanes, const Narrowing& n, const TextSource& text,
                    const std::string& score_sql, const db::Params& score_params, Statuses statuses,
                    std::int64_t limit, bool by_id_alone) {
  db::Connection& conn = *lanes.front();
  const bool files_only = std::string_view(text.base) == "files";
  // The base rows are wide (paths, document text): matches are scored on the stored copy, and
  // the files of the best alone are read for their status.
  const bool from_index = text.stored_rows && !n.plain;
  std::string id = files_only ? "t.id" : "t.file_id";
  std::string from = std::string(text.base) + " t";
  if (from_index) {
    id = "t.rowid";
    // CROSS JOIN keeps the range of the index as the outer loop.
    from = "(" + std::string(text.stored_rows) + ") t CROSS JOIN files f ON f.id = t.rowid";
  } else if (!files_only) {
    from += " JOIN files f ON f.id = t.file_id";
  }
  db::Params params = by_id_alone ? db::Params{} : score_params;
  std::string where;
  if (n.by_ids) {
    where = id + " > ? AND " + id + " <= ?";
    params.emplace_back(n.after);
    params.emplace_back(n.up_to);
    where += needle_filter(text, n, params) + " AND ";
  } else if (!n.plain) {
    if (n.below) {
      where = id + " < ? AND ";
      params.emplace_back(*n.below);
    }
    where += id + " IN (SELECT rowid FROM " + text.index_table;
    if (!n.trigram.empty()) {
      where += std::string(" WHERE ") + text.index_table + " MATCH ?";
      params.emplace_back(match_expression(text, n));
    }
    if (n.below) {
      where += n.trigram.empty() ? " WHERE rowid < ?" : " AND rowid < ?";
      params.emplace_back(*n.below);
    }
    where += ") AND ";
  }
  // "+" keeps the planner from reading files by status instead of by the narrowed rows.
  where += std::string(n.plain ? "" : "+") + (files_only && !from_index ? "t" : "f") +
           ".status IN " + status_in(statuses, params);
  if (by_id_alone) {
    params.insert(params.end(), score_params.begin(), score_params.end());
    params.emplace_back(limit);
    return raw_rows(conn,
                    "SELECT " + id + " AS id, 1.0 AS raw FROM " + from + " WHERE " + where +
                        " AND " + score_sql + " > 0 ORDER BY " + id + " ASC LIMIT ?",
                    params);
  }
  if (from_index) {
    // Rows are scored without their files; the statuses of the best few are looked up after,
    // and more are read only when too many of those do not count.
    db::Params scored = score_params;
    std::string narrowed;
    if (n.by_ids) {
      narrowed = "t.rowid > ? AND t.rowid <= ?";
      scored.emplace_back(n.after);
      scored.emplace_back(n.up_to);
    } else if (n.trigram.empty()) {
      // Every row the index holds, which are the stored rows.
      narrowed = n.below ? "t.rowid < ?" : "1";
      if (n.below) scored.emplace_back(*n.below);
    } else if (n.below) {
      narrowed = std::string("t.rowid < ? AND t.rowid IN (SELECT rowid FROM ") + text.index_table +
                 " WHERE " + text.index_table + " MATCH ? AND rowid < ?)";
      scored.emplace_back(*n.below);
      scored.emplace_back(match_expression(text, n));
      scored.emplace_back(*n.below);
    } else {
      narrowed = std::string("t.rowid IN (SELECT rowid FROM ") + text.index_table + " WHERE " +
                 text.index_table + " MATCH ?)";
      scored.emplace_back(match_expression(text, n));
    }
    const std::string wanted = needle_filter(text, n, scored);
    const std::string best_sql = "SELECT id, raw FROM (SELECT t.rowid AS id, " + score_sql +
                                 " AS raw FROM (" + text.stored_rows + ") t WHERE " + narrowed +
                                 wanted + kScoredOnce +
                                 ") WHERE raw > 0 ORDER BY raw DESC, id ASC LIMIT ?";
    db::Params counted_params;
    const std::string counted_sql =
        "SELECT id FROM files WHERE id IN (SELECT value FROM json_each(?)) AND status IN " +
        status_in(statuses, counted_params);
    counted_params.insert(counted_params.begin(), Json());
    const std::int64_t wanted_rows = std::max<std::int64_t>(limit, 0);
    // With more lanes, a trigram match is scored in ranges of ids and a wide block of ids in
    // parts, one per lane.
    std::string parted_sql;
    std::vector<db::Params> part_params;
    if (lanes.size() > 1 && !n.by_ids && !n.trigram.empty() && !n.below) {
      parted_sql = "SELECT id, raw FROM (SELECT t.rowid AS id, " + score_sql + " AS raw FROM (" +
                   text.stored_rows + ") t WHERE t.rowid >= ? AND t.rowid <= ? AND t.rowid IN " +
                   "(SELECT rowid FROM " + text.index_table + " WHERE " + text.index_table +
                   " MATCH ? AND rowid >= ? AND rowid <= ?)" + kScoredOnce +
                   ") WHERE raw > 0 ORDER BY raw DESC, id ASC LIMIT ?";
      const std::string match = match_expression(text, n);
      for (const auto& [low, high] : id_ranges(conn, text.stored_table, lanes.size())) {
        db::Params params = score_params;
        for (const Json& value : {Json(low), Json(high), Json(match), Json(low), Json(high)}) {
          params.push_back(value);
        }
        part_params.push_back(std::move(params));
      }
    } else if (lanes.size() > 1 && n.by_ids && n.up_to - n.after >= kMinSplitBlock) {
      parted_sql = best_sql;
      // The block's bounds follow the score's parameters.
      const std::size_t at = score_params.size();
      for (const auto& [after, up_to] : split_block(n.after, n.up_to, lanes.size())) {
        db::Params params = scored;
        params[at] = after;
        params[at + 1] = up_to;
        part_params.push_back(std::move(params));
      }
    }
    for (std::int64_t read = wanted_rows + kStatusSlack;; read *= 4) {
      RawRows best;
      if (part_params.size() > 1) {
        best = best_of_parts(lanes, parted_sql, part_params, read);
      } else {
        db::Params params_now = scored;
        params_now.emplace_back(read);
        best = raw_rows(conn, best_sql, params_now);
      }
      std::vector<std::int64_t> ids;
      for (const auto& row : best) ids.push_back(row.id);
      counted_params.front() = id_array(ids);
      std::unordered_set<std::int64_t> counts;
      conn.for_each(counted_sql, counted_params,
                    [&counts](const Row& row) { counts.insert(row["id"].get<std::int64_t>()); });
      const bool all_read = static_cast<std::int64_t>(best.size()) < read;
      std::erase_if(best, [&counts](const RawRow& row) { return !counts.contains(row.id); });
      // Any row not read ranks after every row read, so the first ones that count are the best.
      if (all_read || static_cast<std::int64_t>(best.size()) >= wanted_rows) {
        if (static_cast<std::int64_t>(best.size()) > wanted_rows) {
          best.resize(static_cast<std::size_t>(wanted_rows));
        }
        return best;
      }
    }
  }
  params.emplace_back(limit);
  return raw_rows(conn,
                  "SELECT id, raw FROM (SELECT " + id + " AS id, " + score_sql + " AS raw FROM " +
                      from + " WHERE " + where + kScoredOnce +
                      ") WHERE raw > 0 ORDER BY raw DESC, id ASC LIMIT ?",
                  params);
}

namespace {

// The first block of ids read for needles the index cannot serve; each next block is twice as
// long, so a needle found everywhere stops after a few small reads and a rare one costs about
// one pass.
constexpr std::int64_t kFirstIdBlock = 4096;

// The best `budget` candidates (raw score descending, then id) of a substring search whose
// needles the trigram index serves only in part. `query(narrowing, limit)` gives the best
// `limit` candidates of the narrowed rows, best first. `indexed_best` are the best `budget` of
// the rows an indexed needle can match (none when no needle is indexed); a row outside those
// matches the other needles only and so scores at most `unindexed_best`. Those rows are read in ascending
// blocks of the ids in `ids`, only while a row of the next block could still displace one of the
// best so far: the result is that of one query over every row.
RawRows best_of_partly_indexed(std::int64_t budget, RawRows indexed_best,
                               const std::vector<std::string>& unindexed, double unindexed_best,
                               std::pair<std::int64_t, std::int64_t> ids,
                               const CandidateQuery& query) {
  const auto [first_id, last_id] = ids;
  const auto better = [](const RawRow& a, const RawRow& b) {
    return a.raw > b.raw || (a.raw == b.raw && a.id < b.id);
  };
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(budget, 0));
  RawRows best;
  std::unordered_set<std::int64_t> seen;
  const auto take = [&](RawRows rows) {
    for (const auto& row : rows) {
      if (seen.insert(row.id).second) best.push_back(row);
    }
    std::sort(best.begin(), best.end(), better);
    if (best.size() > limit) best.resize(limit);
  };
  take(std::move(indexed_best));
  std::int64_t block = kFirstIdBlock;
  for (std::int64_t after = first_id - 1; after < last_id && limit > 0; block *= 2) {
    std::int64_t up_to = after + std::min(block, last_id - after);
    if (best.size() >= limit) {
      const RawRow& last = best.back();
      // A later id beats the last kept row only with a higher score; at an equal one it must
      // come before it.
      if (last.raw > unindexed_best || (last.raw == unindexed_best && last.id <= after)) break;
      if (last.raw == unindexed_best) up_to = std::min(up_to, last.id);
    }
    // A row that matches indexed needles alone is among the indexed read's best or cannot be
    // among the best at all, so the ranges need only the rows of the other needles.
    take(query(Narrowing::ids(after, up_to, &unindexed), budget));
    after = up_to;
  }
  return best;
}

// True when the trigram index can narrow the rows a LIKE "%" + needle + "%" matches.
bool indexable(const std::string& needle) {
  return trigram_prefilter({needle}).has_value();
}

// How many trigram terms the least narrowing of the needles gives: the more terms every needle
// has, the fewer rows its match is likely to select.
std::size_t narrowest_terms(const std::vector<std::string>& needles) {
  std::size_t least = std::numeric_limits<std::size_t>::max();
  for (const auto& needle : needles) {
    const std::vector<std::string> terms = needle_trigrams(needle);
    least = std::min(least, terms.size());
  }
  return needles.empty() ? 0 : least;
}

// The best `budget` rows (raw descending, then id) that the trigram expression `every` selects,
// read in two parts: the rows one token's needles select, then the others. A row of the others
// holds no needle of that token and so scores at most what the other tokens add (`others_best`):
// when the last of the token's own best rows scores more, those are the best of all and the
// others are not read; when it only ties, only the others of lower ids can come before it. The
// token is one whose every needle the index serves, the one whose needles narrow the most; its
// match selects a part of what `every` selects. Nothing when no token can settle the best rows
// sooner than one read of them all, or when a row matching every token at its weakest would not
// reach `others_best` (a token that matches adds at least `weakest_share` of its weight), since
// the two reads then seldom settle sooner and cost more than one.
std::optional<RawRows> best_through_one_token(
    const std::vector<std::vector<std::string>>& token_needles,
    const std::vector<double>& token_weight, double denominator, double cap,
    double weakest_share, std::int64_t budget, const std::string& every,
    const CandidateQuery& query) {
  if (budget <= 0 || token_needles.size() < 2) return std::nullopt;
  std::optional<std::size_t> chosen;
  std::size_t chosen_terms = 0;
  double all_weight = 0.0;
  for (std::size_t t = 0; t < token_needles.size(); ++t) {
    all_weight += token_weight[t];
    if (token_needles[t].empty() ||
        !std::all_of(token_needles[t].begin(), token_needles[t].end(), indexable)) {
      continue;
    }
    const std::size_t terms = narrowest_terms(token_needles[t]);
    if (!chosen || terms > chosen_terms) {
      chosen = t;
      chosen_terms = terms;
    }
  }
  if (!chosen) return std::nullopt;
  // The scores are sums of the same terms in either form, so the bounds compare exactly.
  const double others_best = std::min(cap, (all_weight - token_weight[*chosen]) / denominator);
  if (!(others_best < std::min(cap, all_weight / denominator))) return std::nullopt;
  if (std::min(cap, weakest_share * all_weight / denominator) < others_best) return std::nullopt;
  const std::string own = *trigram_prefilter(token_needles[*chosen]);
  RawRows best = query(Narrowing::matching(own), budget);
  const std::string others = "(" + every + ") NOT (" + own + ")";
  RawRows more;
  if (static_cast<std::int64_t>(best.size()) < budget || best.back().raw < others_best) {
    more = query(Narrowing::matching(others), budget);
  } else if (best.back().raw == others_best) {
    more = query(Narrowing::matching_below(others, best.back().id), budget);
  }
  best.insert(best.end(), more.begin(), more.end());
  std::sort(best.begin(), best.end(), [](const RawRow& a, const RawRow& b) {
    return a.raw > b.raw || (a.raw == b.raw && a.id < b.id);
  });
  if (static_cast<std::int64_t>(best.size()) > budget) best.resize(static_cast<std::size_t>(budget));
  return best;
}

// The smallest and largest id of `id_sql` in `table`; (1, 0) for an empty table. Two queries,
// since SQLite reads one end of the index only for a lone min() or max().
std::pair<std::int64_t, std::int64_t> id_bounds(db::Connection& conn, const char* table,
                                                const char* id_sql) {
  const std::string from = std::string(id_sql) + ") FROM " + table;
  const Json low = conn.scalar("SELECT min(" + from);
  const Json high = conn.scalar("SELECT max(" + from);
  if (!low.is_number_integer() || !high.is_number_integer()) return {1, 0};
  return {low.get<std::int64_t>(), high.get<std::int64_t>()};
}

}  // namespace

// The best `budget` rows of a substring search over `table` (raw descending, then id): through
// the trigram index `index_table` as far as it serves the needles, else (an older catalog
// without the index, or a failing indexed read) by one query over every row, which gives the
// same rows. `token_needles[i]` are the needles of token i and `token_weight[i]` the most it adds
// to a raw score before the division by `denominator`; no raw score exceeds `cap`. `query` is as
// for best_of_partly_indexed.
RawRows best_candidates(db::Connection& conn, const char* table, const char* id_sql,
                        const char* index_table,
                        const std::vector<std::vector<std::string>>& token_needles,
                        const std::vector<double>& token_weight, double denominator, double cap,
                        double weakest_share, std::int64_t budget, std::string_view provider,
                        const CandidateQuery& query) {
  if (has_table(conn, index_table)) {
    try {
      std::vector<std::string> indexed;
      std::vector<std::string> unindexed;
      std::vector<std::string> all;
      double unindexed_best = 0.0;
      for (std::size_t t = 0; t < token_needles.size(); ++t) {
        bool some_unindexed = false;
        for (const auto& needle : token_needles[t]) {
          if (std::find(all.begin(), all.end(), needle) == all.end()) all.push_back(needle);
          if (indexable(needle)) {
            if (std::find(indexed.begin(), indexed.end(), needle) == indexed.end()) {
              indexed.push_back(needle);
            }
          } else {
            some_unindexed = true;
            if (std::find(unindexed.begin(), unindexed.end(), needle) == unindexed.end()) {
              unindexed.push_back(needle);
            }
          }
        }
        if (some_unindexed) unindexed_best += token_weight[t];
      }
      if (indexed.size() == all.size()) {
        const std::string every = *trigram_prefilter(indexed);
        if (auto best = best_through_one_token(token_needles, token_weight, denominator, cap,
                                               weakest_share, budget, every, query)) {
          return *std::move(best);
        }
        return query(Narrowing::matching(every), budget);
      }
      // The best rows an indexed needle can match, as one read of them would give.
      RawRows indexed_best;
      if (!indexed.empty()) {
        const std::string every = *trigram_prefilter(indexed);
        auto best = best_through_one_token(token_needles, token_weight, denominator, cap,
                                           weakest_share, budget, every, query);
        indexed_best = best ? *std::move(best) : query(Narrowing::matching(every), budget);
      }
      // The scores are sums of the same terms in either form, so the bound compares exactly.
      return best_of_partly_indexed(budget, std::move(indexed_best), unindexed,
                                    std::min(cap, unindexed_best / denominator),
                                    id_bounds(conn, table, id_sql), query);
    } catch (const std::exception&) {
      log_failure(std::string(provider) + " provider trigram search", "a plain scan is used");
    }
  }
  return query(Narrowing::all_rows(), budget);
}

// The raw token, then each distinct non-empty place-name variant of it.
std::vector<std::string> raw_and_place_variants(const std::string& token) {
  std::vector<std::string> out{token};
  std::vector<std::string> extra;
  try {
    extra = token_variants(token);
  } catch (const std::exception&) {
    log_failure("place-name variants of " + util::py_repr(token), "only the raw token is used");
    return out;
  }
  for (auto& variant : extra) {
    if (variant.empty() || std::find(out.begin(), out.end(), variant) != out.end()) continue;
    out.push_back(std::move(variant));
  }
  return out;
}

}  // namespace lumatrove::search::lexical
