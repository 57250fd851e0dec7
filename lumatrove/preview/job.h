// The preview job: one preview operation run over its actionable files on a background thread
// (or the caller's), with its progress in a preview_jobs row and per-file states in preview_state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/preview/operations.h"
#include "lumatrove/preview/pdf_page_engine.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json_fwd.h"
#include "lumatrove/util/process_liveness.h"
#include "lumatrove/util/thread.h"

namespace lumatrove::preview {

namespace fs = std::filesystem;

inline constexpr std::array<const char*, 2> kInFlightStates = {"queued", "generating"};

inline constexpr const char* kPreviewJobConflictMessage =
    "An enrichment job is already running. Wait for it to finish or cancel it first.";
inline constexpr const char* kInterruptedJobMessage =
    "the application stopped while this job was running";

// Name of the worker thread.
inline constexpr const char* kPreviewWorkerName = "preview-enrich";

// Ids per statement (and per commit) when marking or fetching files in bulk; well below SQLite's
// bound-variable limit.
inline constexpr std::size_t kPreviewIdBatch = 500;

// Raised by a start while a preview job runs.
class PreviewJobConflict : public RuntimeError {
 public:
  PreviewJobConflict() : RuntimeError(kPreviewJobConflictMessage) {}
  const char* kind() const noexcept override { return "PreviewJobConflict"; }
};

// What the status route reports about one job.
struct JobProgress {
  std::optional<std::int64_t> job_id{};
  std::optional<std::string> operation{};
  std::optional<std::string> operation_label{};
  std::optional<std::int64_t> repository_id{};
  std::vector<std::string> formats{};
  std::string status = "idle";
  std::int64_t total_estimated = 0;
  std::int64_t processed = 0;
  std::int64_t succeeded = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t offline = 0;
  std::optional<std::string> started_at{};
  std::optional<std::string> completed_at{};
  std::optional<std::string> last_error{};

  bool running() const { return status == "running"; }
  // The fields in order, then "running", "stages_not_run" and "summary".
  Json to_payload() const;
  // "Processed 3 of 10.", "Cancelled: 12 processed, 10 succeeded, 2 skipped.", ...
  std::string summary() const;
};

// The owner tokens of running jobs (util/process_liveness.h).
using util::process_token;
using util::process_token_for;
using util::token_is_live;

// Marks the files "queued" or "generating" for `job_id`, keeping each earlier settled state in
// prior_state; kPreviewIdBatch ids per statement, committing after each batch when `commit`.
// Returns how many ids were given (0 when the catalog has no prior_state column: nothing is
// written). Throws ValueError "not an in-flight state: %r" for another state; SqliteError.
std::int64_t mark_preview_inflight(db::Connection& conn, const std::vector<std::int64_t>& file_ids,
                                   std::string_view state,
                                   std::optional<std::int64_t> job_id = std::nullopt,
                                   bool commit = true);

// Puts in-flight rows back (prior_state restored, or the row deleted when it has none) and
// commits: the rows of `job_id` when given, otherwise every in-flight row that no running job
// holds. Returns the rows restored plus deleted. Throws SqliteError.
std::int64_t recover_stale_preview_states(db::Connection& conn,
                                          std::optional<std::int64_t> job_id = std::nullopt);

// Marks "interrupted" every running job whose process has ended (see token_is_live), with its
// completion time and kInterruptedJobMessage unless set, and restores that job's in-flight rows;
// a job of a live process, this one or another, is left alone. Commits; returns how many jobs.
// Throws SqliteError.
std::int64_t recover_stale_jobs(db::Connection& conn);

// The newest job, after recovering stale jobs when a running row belongs to an ended process
// (an operational database error there is ignored). Nothing when no job ever ran. Throws
// SqliteError when the read itself fails.
std::optional<JobProgress> latest_job(db::Connection& conn);

// The failed preview_state rows, newest attempt first, at most `limit` (negative counts as 0),
// each as {"file_id", "operation", "job_id", "format", "engine", "error_category", "message",
// "attempted_at", "retry_count"}. Read only; throws SqliteError.
Json recent_failures(db::Connection& conn, std::int64_t limit = 50);

// A connection supplied by its owner; the manager never closes it.
using ConnectionFactory = std::function<db::Connection&()>;

struct PreviewJobHooks {
  // Called on the worker after the worklist is taken (and queued) and before the first file.
  std::function<void(std::int64_t job_id)> worklist_ready{};
  // The PDF engine's time-out and renderer program (the defaults outside tests).
  PdfEngineOptions pdf_engine{};
};

// Owns at most one preview job at a time. start, retarget and the liveness test of cancel are
// serialised by one lock, which a synchronous run holds until its job ends. The destructor cancels
// the job and joins the worker.
class PreviewJobManager {
 public:
  explicit PreviewJobManager(fs::path db_path = {}, std::optional<fs::path> preview_dir = {},
                             ConnectionFactory factory = {}, PreviewJobHooks hooks = {});
  ~PreviewJobManager();
  PreviewJobManager(const PreviewJobManager&) = delete;
  PreviewJobManager& operator=(const PreviewJobManager&) = delete;

  fs::path db_path() const;
  // Points later connections and the default preview folder at another catalog.
  void retarget(const fs::path& db_path);
  // The configured folder, else the catalog's own preview folder.
  fs::path preview_dir() const;

  // The latest job (stale rows marked interrupted first), or an idle progress when none ever ran.
  // Opens its own connection when none is given. Throws SqliteError.
  JobProgress status(db::Connection* conn = nullptr);
  // Sets the cancellation event; answers whether a worker thread was alive. Called during a
  // synchronous run from another thread, the run stops at its next file and the answer waits for
  // its end.
  bool cancel();
  // Starts `operation` and answers the new job's id. A negative limit counts as 0. Synchronous:
  // runs the job to its end on this thread. Throws PreviewJobConflict while this manager's worker
  // runs or the catalog has a running job of a live process; SqliteError.
  std::int64_t start(Operation operation, std::optional<std::int64_t> repository_id = std::nullopt,
                     const FormatKeys& formats = std::nullopt, db::Connection* conn = nullptr,
                     bool synchronous = false, std::optional<std::int64_t> limit = std::nullopt);
  // Waits for the worker until `deadline` (call cancel() first); true when no worker is left.
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // True while a worker thread runs a job.
  bool worker_alive() const;
  // The id of the job started last, or nothing.
  std::optional<std::int64_t> current_job_id() const;

 private:
  class ConnectionLease;
  struct JobRequest {
    fs::path db_path;
    fs::path preview_dir;
    std::int64_t job_id;
    Operation operation;
    std::optional<std::int64_t> repository_id;
    FormatKeys formats;
    std::optional<std::int64_t> limit;
  };

  void run_job(const JobRequest& request) noexcept;
  void reap_finished_worker();

  mutable std::recursive_mutex lock_;
  // Guards the paths and the current job id, so reads never wait for a synchronous run.
  mutable std::mutex path_lock_;
  fs::path db_path_;
  std::optional<fs::path> preview_dir_;
  ConnectionFactory factory_;
  PreviewJobHooks hooks_;
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> worker_running_{false};
  util::Thread worker_;
  std::shared_future<void> worker_done_;
  std::optional<std::int64_t> job_id_;
};

}  // namespace lumatrove::preview
