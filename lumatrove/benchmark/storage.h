// The benchmark history store: one SQLite file beside the user's other stores, one row per
// recorded run and one per case of that run. It only ever grows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/benchmark/runner.h"
#include "lumatrove/db/connection.h"

namespace lumatrove::benchmark {

inline constexpr const char* kDefaultHistoryName = "benchmark_history.db";
inline constexpr const char* kDefaultHistorySubdir = ".lumatrove";
// How long a history connection waits for another writer's lock.
inline constexpr int kHistoryBusyTimeoutMs = 5000;

struct HistoryRun {
  std::int64_t id = 0;
  std::string run_at;
  std::string suite_name;
  std::string suite_source_path;
  std::optional<std::string> lumatrove_version;
  std::optional<std::string> vision_model_name;
  std::optional<std::int64_t> corpus_file_count;
  std::optional<std::int64_t> corpus_embedding_count;
  std::int64_t total_cases = 0;   // an empty value reads as 0
  std::int64_t passed_cases = 0;  // an empty value reads as 0
  std::optional<std::string> notes;
};

struct HistoryCaseResult {
  std::int64_t id = 0;
  std::int64_t run_id = 0;
  std::string case_id;
  std::string query;
  std::string search_mode;
  bool passed = false;
  std::optional<std::int64_t> best_rank;
  std::optional<std::string> best_match_file;
  std::optional<double> best_match_score;
  std::int64_t acceptable_rank = 0;
  std::optional<double> elapsed_ms;
};

// `path` unchanged when given, else "benchmark_history.db" in ".lumatrove" in the home folder
// (LUMATROVE_DATA_DIR plays no part).
std::string resolve_history_db_path(const std::optional<std::string>& path = std::nullopt);

// Creates the parent folders, opens or creates the store with a 5,000 ms busy time-out and
// foreign keys on, creates the tables and indexes when absent, commits and makes the file
// owner-only (a refusal is ignored). Throws db::SqliteError (also for a file that is not a
// database) and std::filesystem::filesystem_error.
db::Connection open_history_db(const std::filesystem::path& path);
// Opens an existing store read-only (never creating, migrating or re-permissioning anything).
// Throws db::SqliteError when it cannot be opened as a database.
db::Connection open_history_db_readonly(const std::filesystem::path& path);

struct RunMeta {
  std::optional<std::string> lumatrove_version;
  std::optional<std::string> vision_model_name;
  std::optional<std::int64_t> corpus_file_count;
  std::optional<std::int64_t> corpus_embedding_count;
  std::optional<std::string> notes;
};

// Inserts the run row and one case row per record in order, in one transaction that it commits;
// returns the new run id. On a failure nothing of the run stays and the error propagates.
std::int64_t record_run(db::Connection& conn, const std::string& run_at,
                        const std::string& suite_name, const std::string& suite_source_path,
                        const std::vector<CaseResultRecord>& case_results,
                        const RunMeta& meta = {});

// Readers. A store without the history tables reads as empty.
std::optional<HistoryRun> get_run(db::Connection& conn, std::int64_t run_id);
// The run's case rows in insertion order.
std::vector<HistoryCaseResult> get_case_results(db::Connection& conn, std::int64_t run_id);
std::optional<HistoryRun> get_latest_run(db::Connection& conn);
// At most `limit` runs (below 1 counts as 1), newest first.
std::vector<HistoryRun> get_recent_runs(db::Connection& conn, std::int64_t limit = 10);
// Failed case rows: unfound first, then by how far the rank missed (largest first), then id.
std::vector<HistoryCaseResult> get_failed_case_results(db::Connection& conn, std::int64_t run_id);
// The suite's runs oldest first; with a limit of at least 1 only the newest `limit` of them.
std::vector<HistoryRun> get_runs_for_suite(db::Connection& conn, const std::string& suite_name,
                                           std::optional<std::int64_t> limit = std::nullopt);
std::vector<HistoryRun> get_all_runs(db::Connection& conn,
                                     std::optional<std::int64_t> limit = std::nullopt);
// Distinct suite names in byte order.
std::vector<std::string> get_distinct_suite_names(db::Connection& conn);

}  // namespace lumatrove::benchmark
