// The one scan a running server runs at a time: its live state for /status, and the manager that
// starts it on the "scan-bg" thread, stops it and wakes the background enricher afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumatrove/models/records.h"
#include "lumatrove/pipeline/completion.h"
#include "lumatrove/pipeline/scan_stages.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/json_fwd.h"
#include "lumatrove/util/workers.h"

namespace lumatrove::pipeline {
class ThreadedPipelineOrchestrator;
}

namespace lumatrove::server {

// The current scan's state and event counters. Every member takes the object's own lock.
class ScanState {
 public:
  // Throws RuntimeError when a scan is already "running"; otherwise resets every field and
  // records a running scan.
  void start(std::int64_t scan_id, const std::string& root_path);
  void finish();
  void error(const std::string& message);
  void reset();
  void update_counters(std::int64_t discovered = 0, std::int64_t extracted = 0,
                       std::int64_t duplicates = 0);
  // Counts one pipeline event or applies its terminal state.
  void on_event(const models::ScanEvent& event);
  // Keeps the finished run's counts, read from the catalog: they replace the event counters
  // (events are dropped when their queue is full) and fill "result".
  void set_result(const pipeline::RunResult& result);
  // A snapshot: state, scan_id, root_path, the six counters, error_message, in that order, then
  // "result": null until the run's result is kept, else {"files_discovered", "files_extracted",
  // "files_extracted_now", "files_unchanged", "files_missing", "files_added", "files_not_read",
  // "files_timed_out", "files_retry_next", "not_read_note"}, where "files_not_read" counts every
  // file not read (time-outs included) and "not_read_note" (null when every file was read) says
  // how to read them again.
  Row to_json() const;
  // The state text ("idle", "running", "complete", "error", "stopped").
  std::string state() const;

 private:
  void reset_locked();

  mutable std::mutex mu_;
  std::string state_ = "idle";
  std::optional<std::int64_t> scan_id_;
  std::optional<std::string> root_path_;
  std::int64_t discovered_ = 0, extracted_ = 0, duplicates_ = 0, unchanged_ = 0, modified_ = 0,
               missing_ = 0;
  std::optional<std::string> error_message_;
  Json result_ = nullptr;
};

// What a stop request found.
struct StopAnswer {
  bool stopped = false;
  std::string reason;  // when not stopped
};

// Starts and stops the server's scans. Lock order: the manager's lock, then the scan state's;
// never the other way. The enricher is always called outside the manager's lock. Made through
// std::make_shared: the scan thread keeps the manager alive while it runs.
class ScanManager : public std::enable_shared_from_this<ScanManager> {
 public:
  // `before_start` runs on the scan thread just before the pipeline starts (a test seam).
  explicit ScanManager(std::shared_ptr<ScanState> state,
                       pipeline::StageFactory stages = pipeline::make_default_stages,
                       std::function<void()> before_start = {});

  // Keeps the enricher; tells it at once about a scan that ended before it existed.
  void attach_enricher(std::shared_ptr<util::BackgroundEnricher> enricher);
  // Resumes the enricher and tells it of new work, or remembers the completion until one is
  // attached.
  void announce_scan_complete();

  // Checks the folder, refuses a second scan, pauses the enricher, writes the drive and scan rows
  // and starts the "scan-bg" thread; returns the scan id. Throws FileNotFoundError "Path does not
  // exist: <path>", NotADirectoryError "Path is not a directory: <path>", RuntimeError "A scan is
  // already running." (also while another process scans the catalog). When a later step fails,
  // the enricher is resumed, the scan state ends as "error" with the failure's message, and the
  // failure propagates.
  std::int64_t start_scan(const std::string& path, const std::string& db_path,
                          bool force_reextract = false, bool enable_ocr = false);

  // Asks the running scan to stop ("user"). Throws what the orchestrator's stop throws.
  StopAnswer request_stop();
  // Shut-down: asks a scan to stop ("shutdown") and waits for the scan thread until `deadline`.
  // Nothing when no scan thread was alive; else whether it ended.
  std::optional<bool> stop_for_shutdown(std::chrono::steady_clock::time_point deadline);
  // Blocks until the current scan thread, if any, has ended its clean-up.
  void wait_for_scan_thread() const;
  // Calls `hook` on start_scan's thread each time it begins waiting for the last steps of a scan
  // that has ended (a test seam: the new scan now waits for that tail). Thread-safe.
  void on_waiting_for_tail(std::function<void()> hook);

 private:
  struct Run;
  void run_scan(const std::shared_ptr<Run>& run);
  std::shared_ptr<util::BackgroundEnricher> enricher() const;

  std::shared_ptr<ScanState> state_;
  pipeline::StageFactory stages_;
  std::function<void()> before_start_;
  mutable std::mutex mu_;
  std::shared_ptr<Run> current_;
  std::shared_ptr<util::Thread> thread_;
  std::shared_ptr<util::BackgroundEnricher> enricher_;
  bool pending_completion_ = false;
  std::function<void()> tail_wait_hook_;  // guarded by mu_
};

}  // namespace lumatrove::server
