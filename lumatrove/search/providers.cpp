// The lexical search providers.
#include "lumatrove/search/providers.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <unordered_set>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/read_pool.h"
#include "lumatrove/search/place_names.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

namespace {

constexpr std::size_t kSnippetChars = 120;

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.providers");
  return logger;
}

// Inside a catch block: one log line for a step that degrades to nothing.
void log_failure(std::string_view where, std::string_view consequence) {
  util::log_swallowed_failure(log(), where, consequence);
}

// Statuses whose files the filename provider searches: everything that has a name, failures too.
constexpr std::array<const char*, 8> kFilenameStatuses = {
    FileStatus::EXTRACTED, FileStatus::SKIPPED, FileStatus::UNSUPPORTED, FileStatus::CATALOGED,
    FileStatus::HASHED,    FileStatus::ERROR,   FileStatus::IO_ERROR,    FileStatus::TIMEOUT};
// Statuses whose metadata the audio and archive providers search.
constexpr std::array<const char*, 5> kMetadataStatuses = {
    FileStatus::EXTRACTED, FileStatus::SKIPPED, FileStatus::UNSUPPORTED, FileStatus::CATALOGED,
    FileStatus::HASHED};

constexpr std::array<const char*, 4> kTrackColumns = {"track_title", "track_artist", "track_album",
                                                      "track_genre"};

template <std::size_t N>
std::string status_in(const std::array<const char*, N>& statuses, db::Params& params) {
  std::string sql = "(";
  for (std::size_t i = 0; i < N; ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back(statuses[i]);
  }
  return sql + ")";
}

// Patterns are lower-cased text, and LIKE ignores the case of ASCII letters only, as lower()
// folds only those: "column LIKE pattern" matches exactly the rows "lower(column) LIKE pattern"
// does, without copying every value.
std::string like_pattern(const std::string& text) {
  return "%" + text + "%";
}

// Ends a scoring subquery; the limit keeps SQLite from folding it into the outer query, which
// would compute the score again for the filter and the order.
constexpr const char* kScoredOnce = " LIMIT -1";

constexpr double kNoCap = std::numeric_limits<double>::infinity();

std::string explain_with(const char* prefix, const std::string& query) {
  const auto tokens = tokenize(query);
  std::string out = prefix;
  for (std::size_t i = 0; i < tokens.size() && i < 4; ++i) {
    if (i) out += ", ";
    out += "'" + tokens[i] + "'";
  }
  return out;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::string> snippet_of(const std::string& text) {
  if (util::trim(text).empty()) return std::nullopt;
  return util::cp_cut(text, kSnippetChars);
}

// The query's tokens and phrases, worked out once for the details of many files.
struct QueryTerms {
  std::vector<std::string> tokens;
  std::vector<std::string> phrases;

  explicit QueryTerms(const std::string& query)
      : tokens(tokenize(query)), phrases(extract_phrases(query)) {}
};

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

const std::vector<const char*> kDocumentColumns = {"extracted_text", "title", "insight_text"};
const std::vector<const char*> kPlaceColumns = {"gps_location"};
const std::vector<const char*> kTagColumns = {"track_title", "track_artist", "track_album",
                                              "track_genre"};
const std::vector<const char*> kMemberColumns = {"archive_member_list"};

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

using Lanes = std::span<db::Connection* const>;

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

// A candidate and its raw score, before normalisation.
struct RawRow {
  std::int64_t id = 0;
  double raw = 0.0;
};
using RawRows = std::vector<RawRow>;

// The (id, raw) rows of a candidate query, in its order; a missing raw score counts 0.
RawRows raw_rows(db::Connection& conn, const std::string& sql, const db::Params& params) {
  RawRows rows;
  conn.for_each(sql, params, [&rows](const Row& row) {
    const Json& raw = row["raw"];
    rows.push_back({row["id"].get<std::int64_t>(), raw.is_number() ? raw.get<double>() : 0.0});
  });
  return rows;
}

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

// Trigram tables that serve substring matches of the name, tag and member-list columns. A catalog
// without them (an older build's, or a read-only copy of one) is searched by plain LIKE scans.
constexpr const char* kFilesTrigram = "files_trigram";
constexpr const char* kMetadataTrigram = "file_metadata_trigram";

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

// A trigram match expression that every row LIKE "%" + needle + "%" for some needle satisfies:
// every trigram of the needle's literal runs between LIKE wildcards occurs in the row. The
// tokenizer folds case per code point, so the rows are a superset of the LIKE matches, and the
// exact LIKE terms are still applied to them. Nothing when some needle has no run of three
// characters, which the index cannot narrow.
std::optional<std::string> trigram_prefilter(const std::vector<std::string>& needles) {
  std::vector<std::string> alternatives;
  for (const auto& needle : needles) {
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
    if (terms.empty()) return std::nullopt;
    std::string alternative = "(" + util::join(terms, " AND ") + ")";
    if (std::find(alternatives.begin(), alternatives.end(), alternative) == alternatives.end()) {
      alternatives.push_back(std::move(alternative));
    }
  }
  if (alternatives.empty()) return std::nullopt;
  return util::join(alternatives, " OR ");
}

// The rows a candidate query reads: every row (`plain`), the rows a trigram match expression
// selects (every row the index holds when it is empty), or the rows with ids in (after, up_to].
struct Narrowing {
  bool plain = false;
  std::string trigram;
  std::int64_t after = 0;
  std::int64_t up_to = 0;
  bool by_ids = false;

  static Narrowing all_rows() {
    Narrowing n;
    n.plain = true;
    return n;
  }
  static Narrowing matching(std::string expression) {
    Narrowing n;
    n.trigram = std::move(expression);
    return n;
  }
  static Narrowing ids(std::int64_t after, std::int64_t up_to,
                       const std::vector<std::string>* needles) {
    Narrowing n;
    n.after = after;
    n.up_to = up_to;
    n.by_ids = true;
    n.needles = needles;
    return n;
  }

  // With ids: when set, only rows that hold one of these needles in a searched column are
  // wanted; a row matching other needles alone is found through the index.
  const std::vector<std::string>* needles = nullptr;
};

// Where a provider's text lives: `base` is the table aliased "t", joined to files as "f" unless it
// is files itself; `index_table` is its trigram table, whose `index_columns` filter its matches.
// `stored_rows` reads the trigram table's own copy of the text (every row of base that has any
// of it) under base's column names, with the file id as "rowid": id ranges are read from it, a
// narrow table in id order, instead of from base's wide rows.
struct TextSource {
  const char* base;
  const char* index_table;
  const char* index_columns;
  const char* stored_rows;
  const char* stored_table;             // the table stored_rows reads
  std::array<const char*, 4> searched;  // the columns matched, as "t.<name>"; the rest null
};

constexpr const char* kStoredNames =
    "SELECT id AS rowid, c0 AS filename, c1 AS path FROM files_trigram_content";
constexpr const char* kStoredMetadata =
    "SELECT id AS rowid, c0 AS track_title, c1 AS track_artist, c2 AS track_album, c3 AS "
    "track_genre, c4 AS archive_member_list FROM file_metadata_trigram_content";

constexpr TextSource kFileNames{
    "files",      "files_trigram",         nullptr,
    kStoredNames, "files_trigram_content", {"t.filename", "t.path", nullptr, nullptr}};
constexpr TextSource kTags{"file_metadata",
                           "file_metadata_trigram",
                           "{track_title track_artist track_album track_genre}",
                           kStoredMetadata,
                           "file_metadata_trigram_content",
                           {"t.track_title", "t.track_artist", "t.track_album", "t.track_genre"}};
constexpr TextSource kMemberLists{"file_metadata",
                                  "file_metadata_trigram",
                                  "archive_member_list",
                                  kStoredMetadata,
                                  "file_metadata_trigram_content",
                                  {"t.archive_member_list", nullptr, nullptr, nullptr}};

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

// The best `limit` candidates of one narrowed read, best first. `score_sql` (with its
// parameters, over the columns of alias "t") is a row's raw score, above 0 exactly when the row
// matches; only files of `statuses` count. With `by_id_alone` every match scores 1.0 and the read
// stops at the first `limit` matches in id order.
// Rows read beyond a limit, so that a few files whose status does not count need no second read.
constexpr std::int64_t kStatusSlack = 64;

// The trigram match of a narrowing, restricted to the source's columns.
std::string match_expression(const TextSource& text, const Narrowing& n) {
  return text.index_columns ? std::string(text.index_columns) + " : (" + n.trigram + ")"
                            : n.trigram;
}

template <std::size_t N>
RawRows scored_rows(Lanes lanes, const Narrowing& n, const TextSource& text,
                    const std::string& score_sql, const db::Params& score_params,
                    const std::array<const char*, N>& statuses, std::int64_t limit,
                    bool by_id_alone = false) {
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
    where = id + " IN (SELECT rowid FROM " + text.index_table;
    if (!n.trigram.empty()) {
      where += std::string(" WHERE ") + text.index_table + " MATCH ?";
      params.emplace_back(match_expression(text, n));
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
      narrowed = "1";  // every row the index holds, which are the stored rows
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
    if (lanes.size() > 1 && !n.by_ids && !n.trigram.empty()) {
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

// The first block of ids read for needles the index cannot serve; each next block is twice as
// long, so a needle found everywhere stops after a few small reads and a rare one costs about
// one pass.
constexpr std::int64_t kFirstIdBlock = 4096;

// The best `budget` candidates (raw score descending, then id) of a substring search whose
// needles the trigram index serves only in part. `query(narrowing, limit)` gives the best
// `limit` candidates of the narrowed rows, best first. `indexed` selects every row that an
// indexed needle can match (nothing when no needle is indexed); a row outside it matches the
// other needles only and so scores at most `unindexed_best`. Those rows are read in ascending
// blocks of the ids in `ids`, only while a row of the next block could still displace one of the
// best so far: the result is that of one query over every row.
template <class Query>
RawRows best_of_partly_indexed(std::int64_t budget, const std::optional<std::string>& indexed,
                               const std::vector<std::string>& unindexed, double unindexed_best,
                               std::pair<std::int64_t, std::int64_t> ids, Query&& query) {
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
  if (indexed) take(query(Narrowing::matching(*indexed), budget));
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

// The best `budget` rows of a substring search over `table` (raw descending, then id): through
// the trigram index `index_table` as far as it serves the needles, else (an older catalog
// without the index, or a failing indexed read) by one query over every row, which gives the
// same rows. `token_needles[i]` are the needles of token i and `token_weight[i]` the most it adds
// to a raw score before the division by `denominator`; no raw score exceeds `cap`. `query` is as
// for best_of_partly_indexed.
template <class Query>
RawRows best_candidates(db::Connection& conn, const char* table, const char* id_sql,
                        const char* index_table,
                        const std::vector<std::vector<std::string>>& token_needles,
                        const std::vector<double>& token_weight, double denominator, double cap,
                        std::int64_t budget, std::string_view provider, Query&& query) {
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
        return query(Narrowing::matching(*trigram_prefilter(indexed)), budget);
      }
      // The scores are sums of the same terms in either form, so the bound compares exactly.
      return best_of_partly_indexed(
          budget, indexed.empty() ? std::nullopt : trigram_prefilter(indexed), unindexed,
          std::min(cap, unindexed_best / denominator), id_bounds(conn, table, id_sql), query);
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

}  // namespace

std::string plain_fts_expression(const std::string& sanitized_query) {
  const auto tokens = tokenize(sanitized_query);
  if (tokens.empty()) return {};
  if (tokens.size() > 1) return util::join(tokens, " OR ");
  // Tokens hold word characters only, so quoting one makes it a plain phrase whatever it says.
  std::string expr = "\"" + tokens.front() + "\"";
  const std::string trimmed = util::trim(sanitized_query);
  if (!trimmed.empty() && trimmed.back() == '*') expr += " *";
  return expr;
}

// ---- filename -------------------------------------------------------------------------------

FileScores FilenameSearchProvider::search(db::Connection& conn, const SearchRequest& request) {
  db::Connection* const lanes[] = {&conn};
  return search_on(lanes, request);
}

FileScores FilenameSearchProvider::search_on(Lanes lanes, const SearchRequest& request) {
  if (lanes.empty()) return {};
  db::Connection& conn = *lanes.front();
  try {
    const auto tokens = tokenize(request.query);
    if (tokens.empty()) return {};
    // One CASE per distinct token, times its count: 1.0 when any variant is in the name, else 0.5
    // when any is in the path. Terms are multiples of 0.5, so the sums are exact either way.
    // Variants hold word characters and blanks, so only "_" can act as a LIKE wildcard.
    db::Params select_params;
    std::string terms;
    std::vector<std::vector<std::string>> token_needles;
    std::vector<double> token_weight;
    for (const auto& [token, count] : counted(tokens)) {
      const auto variants = raw_and_place_variants(token);
      token_needles.push_back(variants);
      token_weight.push_back(static_cast<double>(count));
      std::string in_name;
      std::string in_path;
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i) {
          in_name += " OR ";
          in_path += " OR ";
        }
        in_name += "t.filename LIKE ?";
        in_path += "t.path LIKE ?";
      }
      for (const auto& variant : variants) select_params.emplace_back(like_pattern(variant));
      for (const auto& variant : variants) select_params.emplace_back(like_pattern(variant));
      if (!terms.empty()) terms += " + ";
      terms += "(CASE WHEN " + in_name + " THEN 1.0 WHEN " + in_path + " THEN " +
               util::format_fixed(FOLDER_WEIGHT, 1) + " ELSE 0.0 END)";
      if (count > 1) terms += " * " + std::to_string(count);
    }
    select_params.emplace_back(static_cast<std::int64_t>(tokens.size()));
    const std::string score = "(" + terms + ") * 1.0 / ?";
    const auto query = [&](const Narrowing& narrowing, std::int64_t limit) {
      return scored_rows(lanes, narrowing, kFileNames, score, select_params, kFilenameStatuses,
                         limit);
    };
    return normalised(best_candidates(conn, "files", "id", kFilesTrigram, token_needles,
                                      token_weight, static_cast<double>(tokens.size()), kNoCap,
                                      request.candidate_budget(), "filename", query));
  } catch (...) {
    log_failure("filename provider search", "no candidates");
    return {};
  }
}

std::string FilenameSearchProvider::explain(const std::string& query, std::int64_t, double) {
  return explain_with("Filename or folder matched ", query);
}

namespace {

// The detail of a file whose name cannot be read: it names the provider alone.
TermMatchDetail only_provider(const std::string& provider) {
  TermMatchDetail detail;
  detail.provider = provider;
  return detail;
}

// Each query token with its variants, and the query's phrases.
struct NameTerms {
  std::vector<std::pair<std::string, std::vector<std::string>>> tokens;
  std::vector<std::string> phrases;

  explicit NameTerms(const std::string& query) : phrases(extract_phrases(query)) {
    for (const auto& token : tokenize(query))
      tokens.emplace_back(token, raw_and_place_variants(token));
  }
};

// The detail of one file from its lower-cased name and path.
TermMatchDetail name_detail(const std::string& provider, const NameTerms& terms,
                            const std::string& filename, const std::string& path) {
  TermMatchDetail detail;
  detail.provider = provider;
  // The folder is the path without the name: the directory with its trailing separator.
  const std::size_t name_chars = util::cp_count(filename);
  const std::size_t path_chars = util::cp_count(path);
  const std::string folder =
      path_chars >= name_chars ? util::cp_cut(path, path_chars - name_chars) : std::string();

  std::size_t via_name = 0;
  std::size_t via_folder = 0;
  for (const auto& [token, variants] : terms.tokens) {
    const auto in = [&variants = variants](const std::string& text) {
      return std::any_of(variants.begin(), variants.end(), [&text](const std::string& v) {
        return text.find(v) != std::string::npos;
      });
    };
    if (in(filename)) {
      ++via_name;
      detail.matched_terms.push_back(token);
    } else if (in(folder)) {
      ++via_folder;
      detail.matched_terms.push_back(token);
    } else {
      detail.missing_terms.push_back(token);
    }
  }
  if (via_folder > 0 && via_name == 0) {
    detail.match_field = "folder";
  } else if (via_folder > 0) {
    detail.match_field = "filename+folder";
  } else {
    detail.match_field = "filename";
  }
  for (const auto& phrase : terms.phrases) {
    if (filename.find(phrase) != std::string::npos) detail.phrases_matched.push_back(phrase);
  }
  detail.raw_text_snippet = util::cp_cut(filename, kSnippetChars);
  return detail;
}

}  // namespace

TermMatchDetail FilenameSearchProvider::term_match_detail(const std::string& query,
                                                          std::int64_t file_id,
                                                          db::Connection& conn) {
  std::string filename;
  std::string path;
  try {
    const auto row = conn.query_one("SELECT filename, path FROM files WHERE id = ?", {file_id});
    if (!row) return only_provider(name());
    filename = util::to_lower(text_of((*row)["filename"]));
    path = util::to_lower(text_of((*row)["path"]));
  } catch (const std::exception&) {
    log_failure("filename detail of file " + std::to_string(file_id), "no terms reported");
    return only_provider(name());
  }
  return name_detail(name(), NameTerms(query), filename, path);
}

std::unordered_map<std::int64_t, TermMatchDetail> FilenameSearchProvider::term_match_details(
    const std::string& query, const std::vector<std::int64_t>& file_ids, db::Connection& conn) {
  std::unordered_map<std::int64_t, TermMatchDetail> out;
  for (std::int64_t id : file_ids) out.emplace(id, only_provider(name()));
  const NameTerms terms(query);
  conn.for_each("SELECT id, filename, path FROM files WHERE id IN (SELECT value FROM json_each(?))",
                {id_array(file_ids)}, [&](const Row& row) {
                  out[row["id"].get<std::int64_t>()] =
                      name_detail(name(), terms, util::to_lower(text_of(row["filename"])),
                                  util::to_lower(text_of(row["path"])));
                });
  return out;
}

// ---- document text --------------------------------------------------------------------------

FileScores OCRSearchProvider::search(db::Connection& conn, const SearchRequest& request) {
  db::Connection* const lanes[] = {&conn};
  return search_on(lanes, request);
}

FileScores OCRSearchProvider::search_on(Lanes lanes, const SearchRequest& request) {
  if (lanes.empty()) return {};
  try {
    const std::string sanitized = db::sanitize_fts_query(request.query);
    if (util::trim(sanitized).empty()) return {};
    const std::string expr = plain_fts_expression(sanitized);
    if (expr.empty()) return {};
    // Only extracted_text is weighted: a match through another column ranks 0, after every
    // body-text match.
    return fts_ranked_ids(lanes, "bm25(fts_index, 0.0, 0.0, 10.0, 0.0, 0.0, 0.0, 0.0)", expr,
                          request.candidate_budget());
  } catch (...) {
    log_failure("ocr provider search", "no candidates");
    return {};
  }
}

std::string OCRSearchProvider::explain(const std::string& query, std::int64_t, double) {
  return explain_with("OCR/extracted text matched ", query);
}

TermMatchDetail OCRSearchProvider::term_match_detail(const std::string& query, std::int64_t file_id,
                                                     db::Connection& conn) {
  return coverage_detail(name(), "extracted_text", QueryTerms(query),
                         joined_metadata(conn, file_id, kDocumentColumns));
}

std::unordered_map<std::int64_t, TermMatchDetail> OCRSearchProvider::term_match_details(
    const std::string& query, const std::vector<std::int64_t>& file_ids, db::Connection& conn) {
  return coverage_details(conn, name(), "extracted_text", query, file_ids, kDocumentColumns);
}

// ---- place text -----------------------------------------------------------------------------

FileScores GPSSearchProvider::search(db::Connection& conn, const SearchRequest& request) {
  db::Connection* const lanes[] = {&conn};
  return search_on(lanes, request);
}

FileScores GPSSearchProvider::search_on(Lanes lanes, const SearchRequest& request) {
  if (lanes.empty()) return {};
  try {
    const std::string sanitized = db::sanitize_fts_query(request.query);
    if (util::trim(sanitized).empty()) return {};
    std::string inner;
    try {
      inner = build_fts_query(sanitized);
    } catch (const std::exception&) {
      log_failure("gps place-name expression", "plain terms are matched");
      inner.clear();
    }
    if (inner.empty()) inner = plain_fts_expression(sanitized);
    if (inner.empty()) return {};
    // The column filter makes every hit a hit in the stored place text.
    return fts_ranked_ids(lanes, "bm25(fts_index, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 10.0)",
                          "gps_location : (" + inner + ")", request.candidate_budget());
  } catch (...) {
    log_failure("gps provider search", "no candidates");
    return {};
  }
}

std::string GPSSearchProvider::explain(const std::string& query, std::int64_t, double) {
  return explain_with("GPS location matched ", query);
}

namespace {

// The place detail of one file from its stored place text.
TermMatchDetail place_detail(const std::string& provider, const QueryTerms& terms,
                             const std::string& text, std::int64_t file_id) {
  TermMatchDetail detail;
  detail.provider = provider;
  try {
    auto [matched, missing] = alias_term_coverage(terms.tokens, text);
    detail.matched_terms = std::move(matched);
    detail.missing_terms = std::move(missing);
  } catch (const std::exception&) {
    log_failure("gps place-name coverage of file " + std::to_string(file_id),
                "plain substring coverage is used");
    auto [matched, missing] = term_coverage(terms.tokens, text);
    detail.matched_terms = std::move(matched);
    detail.missing_terms = std::move(missing);
  }
  detail.phrases_matched = phrases_present(terms.phrases, text);
  detail.match_field = "gps_location";
  detail.raw_text_snippet = snippet_of(text);
  return detail;
}

}  // namespace

TermMatchDetail GPSSearchProvider::term_match_detail(const std::string& query, std::int64_t file_id,
                                                     db::Connection& conn) {
  return place_detail(name(), QueryTerms(query), joined_metadata(conn, file_id, kPlaceColumns),
                      file_id);
}

std::unordered_map<std::int64_t, TermMatchDetail> GPSSearchProvider::term_match_details(
    const std::string& query, const std::vector<std::int64_t>& file_ids, db::Connection& conn) {
  const QueryTerms terms(query);
  std::unordered_map<std::int64_t, TermMatchDetail> out;
  for (const auto& [id, text] : joined_metadata_of(conn, file_ids, kPlaceColumns)) {
    out.emplace(id, place_detail(name(), terms, text, id));
  }
  return out;
}

// ---- audio tags -----------------------------------------------------------------------------

FileScores AudioSearchProvider::search(db::Connection& conn, const SearchRequest& request) {
  db::Connection* const lanes[] = {&conn};
  return search_on(lanes, request);
}

FileScores AudioSearchProvider::search_on(Lanes lanes, const SearchRequest& request) {
  if (lanes.empty()) return {};
  db::Connection& conn = *lanes.front();
  try {
    const auto tokens = tokenize(request.query);
    if (tokens.empty()) return {};
    // One check per tag and distinct token, times the token's count; integer sums are exact.
    const auto distinct = counted(tokens);
    db::Params check_params;
    std::string checks;
    for (const char* column : kTrackColumns) {
      for (const auto& [token, count] : distinct) {
        if (!checks.empty()) checks += " + ";
        checks += std::string("(CASE WHEN t.") + column + " LIKE ? THEN " + std::to_string(count) +
                  " ELSE 0 END)";
        check_params.emplace_back(like_pattern(token));
      }
    }
    std::vector<std::vector<std::string>> token_needles;
    std::vector<double> token_weight;
    for (const auto& [token, count] : distinct) {
      token_needles.push_back({token});
      token_weight.push_back(static_cast<double>(kTrackColumns.size()) *
                             static_cast<double>(count));
    }
    check_params.emplace_back(static_cast<std::int64_t>(4 * tokens.size()));
    const std::string score = "(" + checks + ") * 1.0 / ?";
    const auto query = [&](const Narrowing& narrowing, std::int64_t limit) {
      return scored_rows(lanes, narrowing, kTags, score, check_params, kMetadataStatuses, limit);
    };
    return normalised(best_candidates(conn, "file_metadata", "file_id", kMetadataTrigram,
                                      token_needles, token_weight,
                                      static_cast<double>(4 * tokens.size()), kNoCap,
                                      request.candidate_budget(), "audio", query));
  } catch (...) {
    log_failure("audio provider search", "no candidates");
    return {};
  }
}

std::string AudioSearchProvider::explain(const std::string& query, std::int64_t, double) {
  return explain_with("Audio metadata (title/artist/album) matched ", query);
}

TermMatchDetail AudioSearchProvider::term_match_detail(const std::string& query,
                                                       std::int64_t file_id, db::Connection& conn) {
  return coverage_detail(name(), "audio_metadata", QueryTerms(query),
                         joined_metadata(conn, file_id, kTagColumns));
}

std::unordered_map<std::int64_t, TermMatchDetail> AudioSearchProvider::term_match_details(
    const std::string& query, const std::vector<std::int64_t>& file_ids, db::Connection& conn) {
  return coverage_details(conn, name(), "audio_metadata", query, file_ids, kTagColumns);
}

// ---- archive members ------------------------------------------------------------------------

FileScores ArchiveMemberProvider::search(db::Connection& conn, const SearchRequest& request) {
  db::Connection* const lanes[] = {&conn};
  return search_on(lanes, request);
}

FileScores ArchiveMemberProvider::search_on(Lanes lanes, const SearchRequest& request) {
  if (lanes.empty()) return {};
  db::Connection& conn = *lanes.front();
  try {
    const auto tokens = tokenize(request.query);
    if (tokens.empty()) return {};
    std::vector<std::vector<std::string>> token_needles;
    db::Params match_params;
    std::string any_match;
    for (const auto& entry : counted(tokens)) {
      token_needles.push_back({entry.first});
      if (!any_match.empty()) any_match += " OR ";
      any_match += "t.archive_member_list LIKE ?";
      match_params.emplace_back(like_pattern(entry.first));
    }
    // Every match scores the same, so candidates come in file id order alone.
    const std::string score =
        "(CASE WHEN t.archive_member_list IS NOT NULL AND (" + any_match + ") THEN 1 ELSE 0 END)";
    const auto query = [&](const Narrowing& narrowing, std::int64_t limit) {
      return scored_rows(lanes, narrowing, kMemberLists, score, match_params, kMetadataStatuses,
                         limit, true);
    };
    const RawRows rows =
        best_candidates(conn, "file_metadata", "file_id", kMetadataTrigram, token_needles,
                        std::vector<double>(token_needles.size(), 1.0), 1.0, 1.0,
                        request.candidate_budget(), "archive", query);
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return rank_to_score(ids);
  } catch (...) {
    log_failure("archive provider search", "no candidates");
    return {};
  }
}

std::string ArchiveMemberProvider::explain(const std::string& query, std::int64_t, double) {
  return explain_with("Archive member list contained ", query);
}

TermMatchDetail ArchiveMemberProvider::term_match_detail(const std::string& query,
                                                         std::int64_t file_id,
                                                         db::Connection& conn) {
  return coverage_detail(name(), "archive_members", QueryTerms(query),
                         joined_metadata(conn, file_id, kMemberColumns));
}

std::unordered_map<std::int64_t, TermMatchDetail> ArchiveMemberProvider::term_match_details(
    const std::string& query, const std::vector<std::int64_t>& file_ids, db::Connection& conn) {
  return coverage_details(conn, name(), "archive_members", query, file_ids, kMemberColumns);
}

}  // namespace lumatrove::search
