// The threaded scan of one repository: the stage threads joined by bounded queues, the event pump,
// the checkpoint writer, the drainer of the last queue, and the watchdog that finishes the scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lumatrove/models/records.h"
#include "lumatrove/models/scan_config.h"
#include "lumatrove/pipeline/completion.h"
#include "lumatrove/pipeline/scan_stages.h"
#include "lumatrove/pipeline/stage_support.h"
#include "lumatrove/util/thread.h"

namespace lumatrove::db {
class Connection;
}

namespace lumatrove::pipeline {

enum class OrchestratorState { IDLE, RUNNING, PAUSED, STOPPING, COMPLETE, FAILED };

// "idle", "running", "paused", "stopping", "complete" or "failed".
std::string_view to_string(OrchestratorState state) noexcept;
// "<OrchestratorState.RUNNING: 'running'>" and so on.
std::string debug_form(OrchestratorState state);

inline constexpr std::chrono::seconds kServiceJoinLimit{30};
// How long the stages' per-file commits are grouped into one transaction during a run.
inline constexpr std::chrono::milliseconds kGroupCommitWindow{200};
// How long the event pump waits for a commit before it looks at the event queue again.
inline constexpr std::chrono::milliseconds kPumpCommitWait{10};
inline constexpr const char* kOrchestratorLogger = "lumatrove.pipeline.orchestrator";

// Receives every event of a scan; may be called on the pump, the watchdog and a caller's thread,
// possibly at once, so it guards its own state. Whatever it throws is discarded.
using EventCallback = std::function<void(const models::ScanEvent&)>;

// The thread of one stage. Keeps the failure that escaped the stage's run, sets the scan's stop
// signal at once so the other stages wind down, and closes the stage's queues once the run has
// ended either way (its consumer sees the end, its producer is let go).
class StageThread {
 public:
  StageThread(std::string name, std::function<void()> run, std::function<void()> close_queues,
              util::Signal& stop)
      : name_(std::move(name)),
        run_(std::move(run)),
        close_queues_(std::move(close_queues)),
        stop_(stop) {}

  const std::string& name() const { return name_; }
  void start();
  void join() { thread_.join(); }
  // The kept failure; null when the run returned normally. Read only after join.
  std::exception_ptr exc() const { return exc_; }

 private:
  void body() noexcept;

  std::string name_;
  util::Thread thread_;
  std::function<void()> run_;
  std::function<void()> close_queues_;
  util::Signal& stop_;
  std::exception_ptr exc_;
};

// Hooks into the scan's service threads, for tests; each is optional.
struct OrchestratorSeams {
  // Called on the checkpoint thread after each checkpoint was written and committed.
  std::function<void()> after_checkpoint;
};

// Runs one scan of one repository on its own threads; one scan in its life. All catalog access,
// completion's included, goes through the caller's connection behind one re-entrant lock; from
// start() until wait() has returned the caller neither uses nor closes the connection, and once
// wait() has returned no thread of the scan touches it again. Every public member is thread-safe.
class ThreadedPipelineOrchestrator {
 public:
  // Keeps the connection, the settings (defaults when absent), the callback and the stage factory.
  ThreadedPipelineOrchestrator(db::Connection& conn,
                               std::optional<models::ScanConfig> config = std::nullopt,
                               EventCallback on_event = {},
                               StageFactory stages = make_default_stages,
                               OrchestratorSeams seams = {});
  // Waits for a started scan to end (call stop() first to end it early).
  ~ThreadedPipelineOrchestrator();
  ThreadedPipelineOrchestrator(const ThreadedPipelineOrchestrator&) = delete;
  ThreadedPipelineOrchestrator& operator=(const ThreadedPipelineOrchestrator&) = delete;

  OrchestratorState state() const;
  // The run result once the scan ended complete, partial or all-unreadable; nothing otherwise.
  std::optional<RunResult> result() const;

  // Starts the scan and returns at once. Throws RuntimeError "start() called on orchestrator in
  // state ...; only valid from IDLE." unless IDLE, changing nothing.
  void start(const std::string& root_path, std::int64_t drive_id, std::int64_t scan_id);

  // Blocks until completion has finished; rethrows the failure that ended the scan, else returns
  // the result (nothing for a stopped scan). Throws RuntimeError "wait() called before start()"
  // while IDLE.
  std::optional<RunResult> wait();
  // Waits at most `limit` for the scan to end (wait() then returns at once); answers whether it
  // has ended. Valid once started.
  bool wait_for(std::chrono::milliseconds limit) const;
  // What the scan is waiting for now ("waiting for 3 photo readers"); empty when nothing is
  // being read.
  std::string waiting_for() const;

  // Asks for a cooperative stop; acts only while RUNNING or PAUSED ("user" records the scan as
  // stopped, any other reason as interrupted). Returns at once.
  void stop(std::string_view reason = kStopReasonUser);

  // RUNNING → PAUSED: the stages hold before their next item, the scan row says "paused" (a
  // failure of that write is ignored), SCAN_PAUSED is delivered on this thread.
  void pause();
  // PAUSED → RUNNING, writing "running" and delivering SCAN_RESUMED the same way.
  void resume();

  struct Core;  // what the scan's threads share; kept alive by every thread that uses it

 private:
  std::shared_ptr<Core> core_;
  util::Thread watchdog_;
};

}  // namespace lumatrove::pipeline
