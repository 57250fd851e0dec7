// The benchmark history store's schema, its one write and its reads.
#include "lumatrove/benchmark/storage.h"

#include <algorithm>

#include "lumatrove/db/sidecar_store.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/json.h"

namespace lumatrove::benchmark {

namespace {

// Keeps benchmark runs and their case rows in SQLite and reads them back as plain structs. A
// caller opens the store, writable or read-only, and hands the connection to record_run or to a
// reader; the readers check for the tables first, then build structs through run_from and
// case_from. AUTOINCREMENT means ids are not reused and grow with each recorded run, so run order
// comes from id, not from run_at. IF NOT EXISTS lets the schema run again on an existing store,
// but a column added here does not reach a table that is already there.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS benchmark_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_at TEXT NOT NULL,
    suite_name TEXT NOT NULL,
    suite_source_path TEXT NOT NULL,
    lumatrove_version TEXT,
    vision_model_name TEXT,
    corpus_file_count INTEGER,
    corpus_embedding_count INTEGER,
    total_cases INTEGER NOT NULL,
    passed_cases INTEGER NOT NULL,
    notes TEXT
);
CREATE TABLE IF NOT EXISTS benchmark_case_results (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id INTEGER NOT NULL REFERENCES benchmark_runs(id),
    case_id TEXT NOT NULL,
    query TEXT NOT NULL,
    search_mode TEXT NOT NULL,
    passed INTEGER NOT NULL,
    best_rank INTEGER,
    best_match_file TEXT,
    best_match_score REAL,
    acceptable_rank INTEGER NOT NULL,
    elapsed_ms REAL
);
CREATE INDEX IF NOT EXISTS idx_bcr_run ON benchmark_case_results(run_id);
CREATE INDEX IF NOT EXISTS idx_bcr_case ON benchmark_case_results(case_id);
)sql";

// run_from reads these columns by name, so a field added there needs its column here too.
constexpr const char* kRunColumns =
    "id, run_at, suite_name, suite_source_path, lumatrove_version, vision_model_name, "
    "corpus_file_count, corpus_embedding_count, total_cases, passed_cases, notes";
// Shared by both case queries, so that case_from finds the same columns whichever of them produced
// the row.
constexpr const char* kCaseColumns =
    "id, run_id, case_id, query, search_mode, passed, best_rank, best_match_file, "
    "best_match_score, acceptable_rank, elapsed_ms";

// SQL NULL stays distinct from an empty string. A value of another type is kept as its JSON text
// rather than dropped, so the number 3 reads as "3".
std::optional<std::string> opt_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::nullopt;
  return v.dump();
}

// A real number is cut toward zero, so 3.7 reads as 3; text and NULL both give no value.
std::optional<std::int64_t> opt_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  return std::nullopt;
}

// Accepts integers as well, so a stored 12 reads as 12.0.
std::optional<double> opt_real(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

HistoryRun run_from(const Row& row) {
  HistoryRun r;
  // Read without a fallback, because an INTEGER PRIMARY KEY is never NULL.
  r.id = row["id"].get<std::int64_t>();
  r.run_at = opt_text(row["run_at"]).value_or("");
  r.suite_name = opt_text(row["suite_name"]).value_or("");
  r.suite_source_path = opt_text(row["suite_source_path"]).value_or("");
  r.lumatrove_version = opt_text(row["lumatrove_version"]);
  r.vision_model_name = opt_text(row["vision_model_name"]);
  r.corpus_file_count = opt_int(row["corpus_file_count"]);
  r.corpus_embedding_count = opt_int(row["corpus_embedding_count"]);
  // With the fallback of 0, a run without a usable total later gets no pass rate in point_for_run
  // instead of a wrong one.
  r.total_cases = opt_int(row["total_cases"]).value_or(0);
  r.passed_cases = opt_int(row["passed_cases"]).value_or(0);
  r.notes = opt_text(row["notes"]);
  return r;
}

HistoryCaseResult case_from(const Row& row) {
  HistoryCaseResult c;
  c.id = row["id"].get<std::int64_t>();
  c.run_id = opt_int(row["run_id"]).value_or(0);
  c.case_id = opt_text(row["case_id"]).value_or("");
  c.query = opt_text(row["query"]).value_or("");
  c.search_mode = opt_text(row["search_mode"]).value_or("");
  // SQLite has no boolean type: record_run writes 1 or 0, and a value that is not a number counts
  // as failed.
  c.passed = opt_int(row["passed"]).value_or(0) != 0;
  c.best_rank = opt_int(row["best_rank"]);
  c.best_match_file = opt_text(row["best_match_file"]);
  c.best_match_score = opt_real(row["best_match_score"]);
  c.acceptable_rank = opt_int(row["acceptable_rank"]).value_or(0);
  c.elapsed_ms = opt_real(row["elapsed_ms"]);
  return c;
}

// Both tables must exist, since a store with only one of them could not answer every reader. A
// read-only open does not run the schema, so the readers ask this first and return nothing instead
// of failing on a missing table.
bool has_history_tables(db::Connection& conn) {
  const Json n = conn.scalar(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
      "('benchmark_runs', 'benchmark_case_results')");
  return n.is_number_integer() && n.get<std::int64_t>() == 2;
}

// `where` is pasted into the SQL, so it must be fixed text from this code; values belong in
// `params`, in the order of their placeholders. The result is oldest first on both paths.
std::vector<HistoryRun> runs_where(db::Connection& conn, const std::string& where,
                                   const db::Params& params, std::optional<std::int64_t> limit) {
  if (!has_history_tables(conn)) return {};
  std::vector<HistoryRun> out;
  // A limit of 0 or below is treated like no limit and falls through to the full query.
  if (limit && *limit >= 1) {
    db::Params p = params;
    // The LIMIT placeholder is the last one in the statement, so its value has to follow those of
    // `where`.
    p.push_back(*limit);
    for (const Row& row : conn.query(std::string("SELECT ") + kRunColumns +
                                         " FROM benchmark_runs " + where +
                                         " ORDER BY id DESC LIMIT ?",
                                     p)) {
      out.push_back(run_from(row));
    }
    // Descending order is needed for LIMIT to pick the newest rows; reversing restores oldest
    // first. With ids 1 to 5 and a limit of 2 the query yields 5, 4 and the caller gets 4, 5.
    std::reverse(out.begin(), out.end());
    return out;
  }
  for (const Row& row : conn.query(
           std::string("SELECT ") + kRunColumns + " FROM benchmark_runs " + where + " ORDER BY id",
           params)) {
    out.push_back(run_from(row));
  }
  return out;
}


}  // namespace

// An empty string still counts as a given path and comes back as it is. Nothing is created or
// checked here.
std::string resolve_history_db_path(const std::optional<std::string>& path) {
  if (path) return *path;
  return (user_home() / kDefaultHistorySubdir / kDefaultHistoryName).string();
}

namespace {

// SQLite's own reasons ("unable to open database file", "file is not a database") name no file:
// the store's path goes in front.
template <class Open>
db::Connection opened_naming_the_file(const std::filesystem::path& path, Open open) {
  try {
    // The open has to run inside the try block. Only SqliteError is reworded; a filesystem_error
    // passes through unchanged.
    return open();
  } catch (const db::SqliteError& e) {
    // The original code is carried over, so callers can still tell error kinds apart after the
    // message has changed.
    throw db::SqliteError("benchmark history " + path.string() + ": " + e.what(), e.code());
  }
}

}  // namespace

db::Connection open_history_db(const std::filesystem::path& path) {
  return opened_naming_the_file(path, [&path] {
    db::Connection conn = db::open_sidecar_store(path, kSchema);
    conn.execute("PRAGMA busy_timeout = " + std::to_string(kHistoryBusyTimeoutMs));
    // SQLite keeps this setting per connection, not in the file, so each writable open must repeat
    // it. It has no effect inside an open transaction, so it cannot be moved into one.
    conn.execute("PRAGMA foreign_keys = ON");
    return conn;
  });
}

db::Connection open_history_db_readonly(const std::filesystem::path& path) {
  return opened_naming_the_file(path, [&path] {
    // Foreign key enforcement is not switched on here because it matters only for writes.
    db::Connection conn = db::open_db_uri_readonly(db::read_only_uri(path), kHistoryBusyTimeoutMs);
    // Opening is lazy: the first read tells a database from any other file.
    conn.scalar("SELECT COUNT(*) FROM sqlite_master");
    return conn;
  });
}

std::int64_t record_run(db::Connection& conn, const std::string& run_at,
                        const std::string& suite_name, const std::string& suite_source_path,
                        const std::vector<CaseResultRecord>& case_results, const RunMeta& meta) {
  const auto total = static_cast<std::int64_t>(case_results.size());
  // The totals are counted from the same records that become case rows, so the run row and its
  // cases agree. An empty list gives a run with 0 of 0 and no case rows.
  const auto passed = std::count_if(case_results.begin(), case_results.end(),
                                    [](const CaseResultRecord& r) { return r.passed; });
  try {
    conn.execute(
        "INSERT INTO benchmark_runs (run_at, suite_name, suite_source_path, lumatrove_version, "
        "vision_model_name, corpus_file_count, corpus_embedding_count, total_cases, passed_cases, "
        "notes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {run_at, suite_name, suite_source_path, util::or_null(meta.lumatrove_version),
         util::or_null(meta.vision_model_name), util::or_null(meta.corpus_file_count),
         util::or_null(meta.corpus_embedding_count), total, static_cast<std::int64_t>(passed),
         util::or_null(meta.notes)});
    // Must be read before the loop, because each case insert changes the last row id.
    const std::int64_t run_id = conn.last_insert_rowid();
    for (const auto& r : case_results) {
      conn.execute(
          "INSERT INTO benchmark_case_results (run_id, case_id, query, search_mode, passed, "
          "best_rank, best_match_file, best_match_score, acceptable_rank, elapsed_ms) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {run_id, r.case_id, r.query, r.search_mode, r.passed ? 1 : 0, util::or_null(r.best_rank),
           util::or_null(r.best_match_file), util::or_null(r.best_match_score), r.acceptable_rank,
           r.elapsed_ms});
    }
    // The commit comes after the last case row, so other connections do not see a run with part of
    // its cases.
    conn.commit();
    return run_id;
  } catch (...) {
    // A run is recorded whole or not at all.
    conn.rollback();
    throw;
  }
}

// An unknown id and a store without tables both give no value.
std::optional<HistoryRun> get_run(db::Connection& conn, std::int64_t run_id) {
  if (!has_history_tables(conn)) return std::nullopt;
  const auto row = conn.query_one(
      std::string("SELECT ") + kRunColumns + " FROM benchmark_runs WHERE id = ?", {run_id});
  if (!row) return std::nullopt;
  return run_from(*row);
}

// An unknown run id gives an empty list, just like a run without cases; get_run tells the two
// apart.
std::vector<HistoryCaseResult> get_case_results(db::Connection& conn, std::int64_t run_id) {
  if (!has_history_tables(conn)) return {};
  std::vector<HistoryCaseResult> out;
  for (const Row& row :
       conn.query(std::string("SELECT ") + kCaseColumns +
                      " FROM benchmark_case_results WHERE run_id = ? ORDER BY id",
                  {run_id})) {
    out.push_back(case_from(row));
  }
  return out;
}

// Latest means recorded last: a run with an older run_at still wins if its id is higher.
std::optional<HistoryRun> get_latest_run(db::Connection& conn) {
  if (!has_history_tables(conn)) return std::nullopt;
  const auto row = conn.query_one(std::string("SELECT ") + kRunColumns +
                                  " FROM benchmark_runs ORDER BY id DESC LIMIT 1");
  if (!row) return std::nullopt;
  return run_from(*row);
}

// A limit of 0 yields one run here, whereas get_runs_for_suite and get_all_runs take 0 as no
// limit.
std::vector<HistoryRun> get_recent_runs(db::Connection& conn, std::int64_t limit) {
  if (!has_history_tables(conn)) return {};
  std::vector<HistoryRun> out;
  for (const Row& row : conn.query(std::string("SELECT ") + kRunColumns +
                                       " FROM benchmark_runs ORDER BY id DESC LIMIT ?",
                                   {std::max<std::int64_t>(1, limit)})) {
    out.push_back(run_from(row));
  }
  return out;
}

std::vector<HistoryCaseResult> get_failed_case_results(db::Connection& conn, std::int64_t run_id) {
  if (!has_history_tables(conn)) return {};
  std::vector<HistoryCaseResult> out;
  // In SQLite `IS NULL` yields 1 or 0, so descending order puts cases without a rank first. Rank
  // 30 with 5 acceptable missed by 25 and precedes rank 12 with 10 acceptable, which missed by 2;
  // the id settles ties.
  for (const Row& row : conn.query(
           std::string("SELECT ") + kCaseColumns +
               " FROM benchmark_case_results WHERE run_id = ? AND passed = 0 "
               "ORDER BY (best_rank IS NULL) DESC, (best_rank - acceptable_rank) DESC, id",
           {run_id})) {
    out.push_back(case_from(row));
  }
  return out;
}

// The name must match exactly, including case, as the column uses SQLite's default byte
// comparison.
std::vector<HistoryRun> get_runs_for_suite(db::Connection& conn, const std::string& suite_name,
                                           std::optional<std::int64_t> limit) {
  return runs_where(conn, "WHERE suite_name = ?", {suite_name}, limit);
}

std::vector<HistoryRun> get_all_runs(db::Connection& conn, std::optional<std::int64_t> limit) {
  return runs_where(conn, "", {}, limit);
}

// Names differing only in case stay separate entries, matching the comparison in
// get_runs_for_suite, so each name returned can be passed there.
std::vector<std::string> get_distinct_suite_names(db::Connection& conn) {
  if (!has_history_tables(conn)) return {};
  std::vector<std::string> out;
  for (const Row& row :
       conn.query("SELECT DISTINCT suite_name FROM benchmark_runs ORDER BY suite_name")) {
    out.push_back(opt_text(row["suite_name"]).value_or(""));
  }
  return out;
}

}  // namespace lumatrove::benchmark
