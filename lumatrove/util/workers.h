// The long-lived background workers the server state owns and shut-down stops, as the server
// sees them. Their implementations live with their own subsystems.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "lumatrove/util/json_fwd.h"

namespace lumatrove::util {

// A worker with one thread that shut-down asks to end and then waits for.
class StoppableWorker {
 public:
  virtual ~StoppableWorker() = default;
  // Asks the worker to end (stop or cancel); returns at once.
  virtual void request_stop() = 0;
  // True while the worker's thread exists and has not ended.
  virtual bool thread_alive() const = 0;
  // Waits at most `limit` for the thread to end; answers whether it has ended.
  virtual bool join_for(std::chrono::milliseconds limit) = 0;
};

// The background vision enricher around scans. Every member is thread-safe.
class BackgroundEnricher : public StoppableWorker {
 public:
  // Holds the worker before its next batch.
  virtual void pause() = 0;
  // Releases and wakes it.
  virtual void resume() = 0;
  // New images may lack embeddings: un-pauses and wakes it.
  virtual void notify_scan_complete() = 0;
  // The files its next missing-only pass would take; nothing when it cannot tell.
  virtual std::optional<std::int64_t> pending_work_count() { return std::nullopt; }
  // Asks a live worker for a missing-only pass now; false when none was woken.
  virtual bool request_missing_run() { return false; }
  // {"running", "working", "paused", "total_embedded", "total_missing", "current_pass_embedded",
  // "last_completed_at", "last_error"}.
  virtual Row status() = 0;
};

// A job manager whose jobs open the catalog by path (preview jobs, face scans).
class CatalogJobs : public StoppableWorker {
 public:
  // Points later jobs at another catalog.
  virtual void retarget(const std::filesystem::path& db_path) = 0;
};

}  // namespace lumatrove::util
