// Scan state bookkeeping and the scan manager's start, stop and clean-up.
#include "lumatrove/server/scan_manager.h"

#include <filesystem>
#include <mutex>
#include <string_view>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/pipeline/orchestrator.h"
#include "lumatrove/pipeline/scan_root.h"
#include "lumatrove/pipeline/scan_setup.h"
#include "lumatrove/repository/presence.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/thread_priority.h"

namespace lumatrove::server {
namespace fs = std::filesystem;
using models::EventType;

namespace {

// Keeps the live state of the server's one scan and runs that scan from request to clean-up.
// start_scan checks the folder, takes the catalog's scan lock through begin_scan, marks the shared
// ScanState running and hands a Run to a background thread. There run_scan drives the
// orchestrator, whose events reach ScanState::on_event, then stores the result, sweeps repository
// presence, wakes the enricher and releases the lock last. A scan can therefore read as complete
// while its thread is still busy, so starting needs both a state other than "running" and a dead
// thread. The manager's mutex guards the current run, its thread and the enricher.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server");
  return logger;
}

constexpr const char* kScanAlreadyRunning = "A scan is already running.";
// How long a new scan waits for the end of one that has finished all but its last sweep.
constexpr std::chrono::seconds kScanTailWait{30};

// A second scan refused: not a failure of the scan the state reports on.
class ScanRefused : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Used on the failure paths of start_scan, where an exception from resume would replace the one
// the caller needs to see. A null enricher is normal: none may have been attached yet.
void resume_quietly(const std::shared_ptr<util::BackgroundEnricher>& enricher) {
  if (!enricher) return;
  try {
    enricher->resume();
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "scan: enricher resume", "enrichment stays paused");
  }
}

}  // namespace

// The caller must already hold mu_, which is not recursive; start and reset both call this under
// their own lock.
void ScanState::reset_locked() {
  state_ = "idle";
  scan_id_.reset();
  root_path_.reset();
  discovered_ = extracted_ = duplicates_ = unchanged_ = modified_ = missing_ = 0;
  error_message_.reset();
  result_ = nullptr;
}

// Must run while root_path_ still belongs to this scan, because the not-read note is built from
// it. The duplicate and modified counters are left as the events counted them, and the state text
// is not touched.
void ScanState::set_result(const pipeline::RunResult& result) {
  std::lock_guard lock(mu_);
  discovered_ = result.files_discovered;
  // The live counter shows what this run extracted, while the stored row carries both this figure
  // and files_extracted.
  extracted_ = result.files_extracted_now;
  unchanged_ = result.files_unchanged;
  missing_ = result.files_missing;
  Row r = Row::object();
  r["files_discovered"] = result.files_discovered;
  r["files_extracted"] = result.files_extracted;
  r["files_extracted_now"] = result.files_extracted_now;
  r["files_unchanged"] = result.files_unchanged;
  r["files_missing"] = result.files_missing;
  r["files_added"] = result.files_added;
  r["files_not_read"] = result.files_errored;
  r["files_timed_out"] = result.files_timed_out;
  r["files_retry_next"] = result.files_retry_next;
  const auto note = pipeline::not_read_note(result, root_path_.value_or(""));
  r["not_read_note"] = note ? Json(*note) : Json(nullptr);
  result_ = std::move(r);
}

void ScanState::start(std::int64_t scan_id, const std::string& root_path) {
  std::lock_guard lock(mu_);
  // Only "running" blocks a start; after "complete", "error" or "stopped" the old fields are
  // simply wiped below.
  if (state_ == "running") {
    throw RuntimeError(
        "start() called while a scan is already running; wait for completion or call reset() "
        "first.");
  }
  reset_locked();
  state_ = "running";
  scan_id_ = scan_id;
  root_path_ = root_path;
}

void ScanState::finish() {
  std::lock_guard lock(mu_);
  state_ = "complete";
}

void ScanState::error(const std::string& message) {
  std::lock_guard lock(mu_);
  state_ = "error";
  error_message_ = message;
}

void ScanState::reset() {
  std::lock_guard lock(mu_);
  reset_locked();
}

// Overwrites rather than adds, and an argument left out counts as 0: update_counters(5) sets
// discovered to 5 and both extracted and duplicates to 0.
void ScanState::update_counters(std::int64_t discovered, std::int64_t extracted,
                                std::int64_t duplicates) {
  std::lock_guard lock(mu_);
  discovered_ = discovered;
  extracted_ = extracted;
  duplicates_ = duplicates;
}

void ScanState::on_event(const models::ScanEvent& event) {
  std::lock_guard lock(mu_);
  switch (event.event_type) {
    case EventType::FILE_FOUND:
      ++discovered_;
      break;
    case EventType::FILE_EXTRACTED:
      ++extracted_;
      break;
    case EventType::DUPLICATE_FOUND:
      ++duplicates_;
      break;
    case EventType::FILE_UNCHANGED:
      ++unchanged_;
      break;
    case EventType::FILE_MODIFIED:
      ++modified_;
      break;
    case EventType::FILE_MISSING:
      ++missing_;
      break;
    // This can arrive while the scan thread still has its result, presence sweep and lock release
    // ahead of it, so "complete" does not mean that the thread has ended.
    case EventType::SCAN_COMPLETE:
      state_ = "complete";
      break;
    case EventType::ERROR:
      state_ = "error";
      // A missing or empty message becomes a fixed text, so an "error" state set here carries
      // something to show.
      error_message_ = event.error_message && !event.error_message->empty()
                           ? *event.error_message
                           : std::string("pipeline error");
      break;
    case EventType::SCAN_STOPPED:
      state_ = "stopped";
      error_message_.reset();
      break;
    default:
      break;
  }
}

// One lock covers the whole copy, so the state, counters and result in a reply belong to the same
// moment.
Row ScanState::to_json() const {
  std::lock_guard lock(mu_);
  Row row = Row::object();
  row["state"] = state_;
  row["scan_id"] = scan_id_ ? Json(*scan_id_) : Json(nullptr);
  row["root_path"] = root_path_ ? Json(*root_path_) : Json(nullptr);
  row["discovered"] = discovered_;
  row["extracted"] = extracted_;
  row["duplicates"] = duplicates_;
  row["unchanged"] = unchanged_;
  row["modified"] = modified_;
  row["missing"] = missing_;
  row["error_message"] = error_message_ ? Json(*error_message_) : Json(nullptr);
  row["result"] = result_;
  return row;
}

std::string ScanState::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// One scan's resources; the orchestrator (declared last) goes before the connection it uses.
struct ScanManager::Run {
  std::string db_path;
  std::string root;  // the resolved root the pipeline walks
  // Holds the scan's connection and catalog lock. It is empty until begin_scan succeeds, and
  // run_scan relies on it being filled.
  std::optional<pipeline::ScanStart> start;
  std::unique_ptr<pipeline::ThreadedPipelineOrchestrator> orchestrator;
  // A stop asked for before the scan thread has started the orchestrator, which ignores a stop
  // until it runs; the scan thread passes it on right after the start.
  std::mutex stop_mu;
  std::optional<std::string> stop_reason;

  void stop(std::string_view reason) {
    {
      std::lock_guard lock(stop_mu);
      // The first reason is the one kept for the early hand-over: after a "shutdown" that follows
      // a user stop, stop_reason is still the user's.
      if (!stop_reason) stop_reason = std::string(reason);
    }
    // Called after the reason is stored and outside stop_mu. If the orchestrator has not started
    // and ignores this call, pass_on_early_stop finds the reason; if that has already looked, the
    // start is over and this call takes effect. Reversing the two steps would open a gap in which
    // a stop is lost.
    orchestrator->stop(reason);
  }
  void pass_on_early_stop() {
    std::optional<std::string> reason;
    {
      std::lock_guard lock(stop_mu);
      reason = stop_reason;
    }
    if (reason) orchestrator->stop(*reason);
  }
};

ScanManager::ScanManager(std::shared_ptr<ScanState> state, pipeline::StageFactory stages,
                         std::function<void()> before_start)
    : state_(std::move(state)),
      stages_(std::move(stages)),
      before_start_(std::move(before_start)) {}

std::shared_ptr<util::BackgroundEnricher> ScanManager::enricher() const {
  std::lock_guard lock(mu_);
  return enricher_;
}

void ScanManager::attach_enricher(std::shared_ptr<util::BackgroundEnricher> enricher) {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    enricher_ = enricher;
    // Pointer and flag change under one lock, so a completion announced at the same moment is
    // either remembered and delivered here or sent directly to the new enricher, not both. Several
    // early completions collapse into one notice.
    pending = pending_completion_;
    pending_completion_ = false;
  }
  if (pending && enricher) enricher->notify_scan_complete();
}

void ScanManager::announce_scan_complete() {
  std::shared_ptr<util::BackgroundEnricher> enricher;
  {
    std::lock_guard lock(mu_);
    if (!enricher_) {
      pending_completion_ = true;
      return;
    }
    enricher = enricher_;
  }
  // Undoes the pause made by start_scan before telling the enricher that there is work.
  enricher->resume();
  enricher->notify_scan_complete();
}

std::int64_t ScanManager::start_scan(const std::string& path, const std::string& db_path,
                                     bool force_reextract, bool enable_ocr) {
  std::error_code ec;
  // The error_code form does not throw, so a missing folder reaches the caller as the
  // FileNotFoundError below and not as a filesystem exception.
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) throw FileNotFoundError("Path does not exist: " + path);
  if (!fs::is_directory(status)) throw NotADirectoryError("Path is not a directory: " + path);

  std::unique_lock lock(mu_);
  // A scan that has ended still sweeps the repositories' presence and closes its catalog lock
  // on its thread; a new scan waits for that tail rather than being refused while /status
  // already says the last one is complete.
  if (state_->state() != "running" && thread_ && thread_->alive()) {
    // Waited for without the lock, which the tail takes to announce the scan's end.
    const std::shared_ptr<util::Thread> finishing = thread_;
    const std::function<void()> hook = tail_wait_hook_;
    lock.unlock();
    if (hook) hook();
    finishing->wait_for(kScanTailWait);
    lock.lock();
  }
  // Checked again because the lock was released: another request may have started a scan
  // meanwhile, or the tail may have outlasted its 30 seconds. Both are refused.
  if (state_->state() == "running" || (thread_ && thread_->alive())) {
    throw RuntimeError(kScanAlreadyRunning);
  }
  const std::shared_ptr<util::BackgroundEnricher> enricher = enricher_;
  if (enricher) enricher->pause();

  // From here on every failure resumes the enricher and leaves the state out of "running".
  bool state_started = false;
  try {
    auto run = std::make_shared<Run>();
    run->db_path = db_path;
    run->root = pipeline::resolve_scan_root(path);
    try {
      run->start.emplace(pipeline::begin_scan(db_path, run->root));
    } catch (const ScanAlreadyRunningError& e) {
      // Turned into its own type so that the handler below leaves the scan state alone; a refusal
      // must not overwrite what the state says about an earlier scan.
      throw ScanRefused(std::string(kScanAlreadyRunning) + " (" + e.what() + ")");
    }
    const std::int64_t scan_id = run->start->scan_id;
    // The state shows the path as it was asked for, while the pipeline walks the resolved root.
    // From here request_stop sees "running", but it has to wait for mu_ and so finds current_
    // already set.
    state_->start(scan_id, path);
    state_started = true;
    logging::log_scan_start(scan_id, path);

    models::ScanConfig config = pipeline::catalog_scan_config(db_path);
    config.force_reextract = force_reextract;
    config.enable_ocr = enable_ocr;
    std::shared_ptr<ScanState> state = state_;
    run->orchestrator = std::make_unique<pipeline::ThreadedPipelineOrchestrator>(
        run->start->conn, config,
        [state](const models::ScanEvent& event) { state->on_event(event); }, stages_);
    current_ = run;
    // The thread's closure owns both the manager and the run, so neither can vanish under a scan
    // in progress.
    thread_ =
        std::make_shared<util::Thread>("scan-bg", [self = shared_from_this(), run](std::stop_token) {
          // The scan's stage threads and workers inherit this: the page's requests come first.
          util::lower_current_thread_priority();
          self->run_scan(run);
        });
    return scan_id;
  } catch (const ScanRefused&) {
    lock.unlock();
    resume_quietly(enricher);
    throw;
  } catch (const std::exception& e) {
    lock.unlock();
    // If this scan never reached the state, the previous scan's id and counters are cleared first,
    // so the error is not shown beside them. Otherwise its own id and path stay.
    if (!state_started) state_->reset();
    state_->error(std::string("Scan could not start: ") + e.what());
    resume_quietly(enricher);
    throw;
  }
}

void ScanManager::run_scan(const std::shared_ptr<Run>& run) {
  const std::int64_t scan_id = run->start->scan_id;
  try {
    if (before_start_) before_start_();
    run->orchestrator->start(run->root, run->start->drive_id, scan_id);
    run->pass_on_early_stop();
    // Blocks until the pipeline ends. The result is stored before the state check below, so a run
    // finished by finish() already has its counts.
    const std::optional<pipeline::RunResult> result = run->orchestrator->wait();
    if (result) state_->set_result(*result);
    // The terminal event sets the final state; a run that ended without one must not stay
    // "running".
    if (state_->state() == "running") {
      if (result) {
        state_->finish();
      } else {
        state_->error("The scan ended without reporting its outcome.");
      }
    }
  } catch (const std::exception& e) {
    state_->error(e.what());
    logging::log_scan_error(scan_id, e.what());
  } catch (...) {
    state_->error("pipeline error");
    logging::log_scan_error(scan_id, "pipeline error");
  }
  try {
    // The sweep opens a connection of its own and runs whether the scan succeeded, failed or was
    // stopped.
    db::Connection conn = db::open_db(run->db_path);
    db::apply_schema(conn);
    repository::PresenceDetector(conn).run();
  } catch (...) {  // the next sweep corrects what this one missed
    util::log_swallowed_failure(log(), "scan: presence sweep after the scan", "statuses kept");
  }
  try {
    announce_scan_complete();
  } catch (...) {
    util::log_swallowed_failure(log(), "scan: completion announcement", "not announced");
  }
  // The connection is closed before the catalog lock is released, so whoever takes the lock next
  // does not meet this scan's connection still open.
  run->start->conn.close();
  run->start->lock.release();
  logging::log_scan_end(scan_id, state_->state());
}

StopAnswer ScanManager::request_stop() {
  if (state_->state() != "running") return {false, "No scan is currently running."};
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = current_;
  }
  // current_ is kept after a scan ends, so the state check above is what tells a live run from an
  // old one.
  if (!run || !run->orchestrator) return {false, "Orchestrator not available."};
  run->stop(pipeline::kStopReasonUser);
  return {true, ""};
}

std::optional<bool> ScanManager::stop_for_shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Run> run;
  std::shared_ptr<util::Thread> thread;
  {
    std::lock_guard lock(mu_);
    run = current_;
    thread = thread_;
  }
  // Sampled before the stop is sent, so a thread that ends promptly because of it is reported as
  // ended (true) and not as absent.
  const bool alive = thread && thread->alive();
  if (run && run->orchestrator) {
    try {
      run->stop("shutdown");
    } catch (...) {  // still waited for below
      util::log_swallowed_failure(log(), "shut-down: stopping the scan", "waited for anyway");
    }
  }
  if (!alive) return std::nullopt;
  // A deadline already past becomes a zero wait instead of a negative one: 200 ms late still gives
  // 0.
  const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                             deadline - std::chrono::steady_clock::now());
  return thread->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

void ScanManager::on_waiting_for_tail(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  tail_wait_hook_ = std::move(hook);
}

void ScanManager::wait_for_scan_thread() const {
  // Waits on a copy without the lock, because the scan thread needs mu_ to announce its end;
  // holding it here would deadlock.
  std::shared_ptr<util::Thread> thread;
  {
    std::lock_guard lock(mu_);
    thread = thread_;
  }
  if (thread) thread->wait();
}

}  // namespace lumatrove::server
