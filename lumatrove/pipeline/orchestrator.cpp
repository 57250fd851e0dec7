// The threaded scan orchestrator: thread start-up order, event pump, checkpoints, drainer and the
// watchdog that joins everything and hands over to completion.
#include "lumatrove/pipeline/orchestrator.h"

#include <sqlite3.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/pipeline/log_copy.h"
#include "lumatrove/pipeline/monitors.h"
#include "lumatrove/util/thread_name.h"
#include "lumatrove/util/time.h"

namespace lumatrove::pipeline {

using models::EventType;
using models::ScanEvent;

std::string_view to_string(OrchestratorState state) noexcept {
  switch (state) {
    case OrchestratorState::IDLE:
      return "idle";
    case OrchestratorState::RUNNING:
      return "running";
    case OrchestratorState::PAUSED:
      return "paused";
    case OrchestratorState::STOPPING:
      return "stopping";
    case OrchestratorState::COMPLETE:
      return "complete";
    case OrchestratorState::FAILED:
      return "failed";
  }
  return "unknown";
}

std::string debug_form(OrchestratorState state) {
  const std::string value(to_string(state));
  std::string upper;
  for (const char c : value) upper += static_cast<char>(c - 'a' + 'A');
  return "<OrchestratorState." + upper + ": '" + value + "'>";
}

// ---- StageThread ----

void StageThread::start() {
  thread_ = util::Thread(name_, [this](std::stop_token) { body(); });
}

void StageThread::body() noexcept {
  try {
    run_();
  } catch (...) {
    exc_ = std::current_exception();
    // Stop the whole scan at once: the other stages wind down rather than work on for nothing.
    stop_.set();
  }
  // Whatever the stage did: its consumer sees the end, its producer is let go.
  close_queues_();
}

// ---- Core ----

struct ThreadedPipelineOrchestrator::Core {
  Core(db::Connection& c, models::ScanConfig cfg, EventCallback cb, StageFactory f,
       OrchestratorSeams s)
      : config(std::move(cfg)),
        on_event(std::move(cb)),
        factory(std::move(f)),
        seams(std::move(s)),
        db(c) {}

  const models::ScanConfig config;
  const EventCallback on_event;
  const StageFactory factory;
  const OrchestratorSeams seams;
  // The only way to the caller's connection; retired once completion is done, so a service thread
  // left behind cannot touch the connection after wait() has returned.
  LockedDb db;
  std::atomic<bool> callback_failure_logged{false};
  // Set while the checkpoint thread copies the log in place of the scan connection.
  std::atomic<bool> log_copier_on{false};

  // Guards state, stop_reason, result and failure.
  mutable std::mutex state_mu;
  OrchestratorState state = OrchestratorState::IDLE;
  std::string stop_reason = kStopReasonUser;
  std::optional<RunResult> result;
  std::exception_ptr failure;
  util::Signal done;

  util::Signal stop;
  util::Signal pause;
  util::Signal checkpoint_stop;
  // Read by pause() and resume() on callers' threads while start() may be setting them.
  std::atomic<std::int64_t> scan_id{0};
  std::atomic<std::int64_t> drive_id{0};

  // Created by start() before any thread; then only used through the threads.
  std::unique_ptr<ScanStages> stages;
  // Written by the discover thread before it walks; read by the watchdog after joining it.
  std::optional<std::string> refused_root;
  std::unique_ptr<RecordQueue<models::FileRecord>> discover_q;
  std::unique_ptr<RecordQueue<models::ClassifiedRecord>> classify_q;
  std::unique_ptr<RecordQueue<models::HashedRecord>> hash_q;
  std::unique_ptr<RecordQueue<models::ExtractedRecord>> extract_q;
  std::unique_ptr<RecordQueue<models::ExtractedRecord>> vision_q;
  std::unique_ptr<EventQueue> event_q;
  // Set once start() has made the queues and started the stages; stop() closes them only then.
  std::atomic<bool> queues_made{false};
  ScanActivity activity;
  StageContext discover_ctx;
  StageContext stage_ctx;
  std::vector<std::unique_ptr<StageThread>> stage_threads;
  util::Thread drainer;
  util::Thread pump;
  util::Thread checkpoint;

  RecordQueue<models::ExtractedRecord>& terminal_q() { return vision_q ? *vision_q : *extract_q; }

  void deliver(const ScanEvent& event) noexcept {
    if (!on_event) return;
    try {
      on_event(event);
    } catch (...) {
      // A failing callback never reaches the pump, the stages or completion; the first failure of
      // the scan is logged, later ones would only repeat it.
      if (!callback_failure_logged.exchange(true)) {
        const FailureInfo failure = describe_failure(std::current_exception());
        logging::named_logger(kOrchestratorLogger)
            .warning("event callback failed on " +
                     std::string(models::to_string(event.event_type)) + ": " + failure.kind + ": " +
                     failure.message);
      }
    }
  }

  // Delivers the events in order, each only once every catalog write made before it was put is
  // committed: a callback reading the catalog on another connection finds the rows an event is
  // about, while the stages keep grouping their commits. Events wait here, not in the bounded
  // queue, so waiting for a commit drops none.
  void pump_fn() {
    std::deque<std::pair<std::uint64_t, ScanEvent>> held;
    bool ended = false;
    auto take = [&](std::optional<ScanEvent> item) {
      if (!item) {
        ended = true;
        return;
      }
      held.emplace_back(db.write_mark(), std::move(*item));
    };
    while (!ended || !held.empty()) {
      if (held.empty()) take(event_q->get());
      while (!ended) {
        auto item = event_q->try_get();
        if (!item) break;
        take(std::move(*item));
      }
      while (!held.empty() &&
             db.wait_committed_for(held.front().first, std::chrono::milliseconds{0})) {
        const ScanEvent& event = held.front().second;
        if (auto* monitor = config.event_monitor.get()) monitor->record_delivered(event.event_type);
        deliver(event);
        held.pop_front();
      }
      if (!held.empty()) db.wait_committed_for(held.front().first, kPumpCommitWait);
    }
  }

  void write_checkpoint() {
    db.with([&](db::Connection& c) {
      const std::int64_t now = util::epoch_seconds_now();
      const std::int64_t id = scan_id.load();
      const auto row = c.query_one(
          "SELECT COUNT(*) AS total, "
          "COALESCE(SUM(CASE WHEN status != ? THEN 1 ELSE 0 END), 0) AS hashed, "
          "COALESCE(SUM(CASE WHEN status = ? THEN 1 ELSE 0 END), 0) AS extracted "
          "FROM files WHERE scan_id = ?",
          {FileStatus::kCataloged, FileStatus::kExtracted, id});
      const Json total = row->at("total");
      c.execute(
          "INSERT INTO scan_checkpoints (scan_id, saved_at, files_discovered, files_classified, "
          "files_hashed, files_extracted) VALUES (?, ?, ?, ?, ?, ?)",
          {id, now, total, total, row->at("hashed"), row->at("extracted")});
      c.execute("UPDATE scans SET last_checkpoint_at = ? WHERE id = ?", {now, id});
      db.write_deferred();
      c.commit();
    });
  }

  // A connection of the checkpoint thread's own that copies committed pages from the write-ahead
  // log into the catalog file, with the scan connection's automatic copying turned off: SQLite
  // does that in the thread that commits, which holds the scan's lock meanwhile. Nothing when
  // the catalog is not a write-ahead-logged file; the scan connection then keeps its setting.
  std::optional<db::Connection> open_log_copier() {
    try {
      const auto [path, wal] = db.with([](db::Connection& c) {
        const Json mode = c.scalar("PRAGMA journal_mode");
        return std::pair{c.path(), mode.is_string() && mode.get<std::string>() == "wal"};
      });
      if (!wal) return std::nullopt;
      db::Connection own = db::Connection::open(path, SQLITE_OPEN_READWRITE);
      db.with([](db::Connection& c) { c.execute("PRAGMA wal_autocheckpoint = 0"); });
      log_copier_on = true;
      return own;
    } catch (const std::exception& e) {
      logging::named_logger(kOrchestratorLogger)
          .warning(std::string("checkpoint: the scan's commits copy the log themselves: ") +
                   e.what());
      return std::nullopt;
    }
  }

  // Gives the scan connection its automatic log copying back.
  void restore_log_copying() {
    if (!log_copier_on.exchange(false)) return;
    try {
      db.with([](db::Connection& c) {
        for (const db::Pragma& pragma : db::kDbPragmas) {
          if (std::string_view(pragma.name) == "wal_autocheckpoint") {
            c.execute(std::string("PRAGMA wal_autocheckpoint = ") + pragma.value);
          }
        }
      });
    } catch (const std::exception& e) {
      logging::named_logger(kOrchestratorLogger)
          .warning(std::string("checkpoint: automatic log copying not restored: ") + e.what());
    }
  }

  // Flushes grouped commits every window (also while paused, so no write lock is held long),
  // copies the committed log into the catalog and writes a checkpoint every checkpoint interval.
  void checkpoint_fn() {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(config.checkpoint_interval_secs)));
    auto next_checkpoint = std::chrono::steady_clock::now() + interval;
    const logging::Logger log = logging::named_logger(kOrchestratorLogger);
    std::optional<db::Connection> log_copier = open_log_copier();
    while (!checkpoint_stop.wait_for(kGroupCommitWindow)) {
      try {
        db.flush_due();
      } catch (const std::exception& e) {
        // A failed flush is retried by the next commit; the stage that commits sees the error.
        log.warning(std::string("checkpoint: grouped commit failed: ") + e.what());
      }
      bool long_log = false;
      if (log_copier) {
        try {
          // Passive: never waits for the scan's writes, copies what is committed.
          long_log = copy_log(*log_copier).log_frames >= kLogRestartFrames;
        } catch (const std::exception& e) {
          // The scan connection copies the log itself again from here on.
          log.warning(std::string("checkpoint: log copy failed: ") + e.what());
          log_copier.reset();
          restore_log_copying();
        }
      }
      if (log_copier && long_log) {
        try {
          // Finished under the lock, the log starts over instead of growing with the scan.
          copy_log_to_end(db, *log_copier);
        } catch (const std::exception& e) {
          // As a failed flush: the stage that commits next sees a commit failure.
          log.warning(std::string("checkpoint: log not copied to its end: ") + e.what());
        }
      }
      if (std::chrono::steady_clock::now() < next_checkpoint) continue;
      next_checkpoint = std::chrono::steady_clock::now() + interval;
      try {
        write_checkpoint();
        if (seams.after_checkpoint) seams.after_checkpoint();
      } catch (const std::exception& e) {
        // A checkpoint is a progress note; the scan goes on without it.
        log.warning(std::string("checkpoint: not written: ") + e.what());
      }
    }
  }

  void status_quietly(const char* status) {
    try {
      // Commits at once, with whatever is grouped: readers elsewhere see the pause now.
      db.with([&](db::Connection& c) {
        db.write_deferred();
        db::update_scan_status(c, scan_id.load(), status);
      });
    } catch (const std::exception& e) {
      // Pausing and resuming work even when the catalog refuses the note.
      logging::named_logger(kOrchestratorLogger)
          .warning(std::string("scan status '") + status + "' not stored: " + e.what());
    }
  }

  // RUNNING -> PAUSED (or back): the signal, the scan row's note and the event, delivered on the
  // caller's thread. Nothing in any other state.
  void set_paused(bool paused) {
    {
      std::lock_guard lock(state_mu);
      if (state != (paused ? OrchestratorState::RUNNING : OrchestratorState::PAUSED)) return;
      state = paused ? OrchestratorState::PAUSED : OrchestratorState::RUNNING;
    }
    if (paused) {
      pause.set();
    } else {
      pause.clear();
    }
    status_quietly(paused ? ScanStatus::kPaused : ScanStatus::kRunning);
    deliver(ScanEvent::make(paused ? EventType::SCAN_PAUSED : EventType::SCAN_RESUMED,
                            scan_id.load(), drive_id.load()));
  }

  // Closes every record queue: each stage waiting to put or take is let go and ends. The event
  // queue stays open, so what the stages report on their way out is still delivered.
  void close_record_queues() {
    if (!queues_made.load(std::memory_order_acquire)) return;
    discover_q->close();
    classify_q->close();
    hash_q->close();
    extract_q->close();
    if (vision_q) vision_q->close();
  }

  void watchdog_fn();
};

void ThreadedPipelineOrchestrator::Core::watchdog_fn() {
  // 1. Stages end on their own once their input has ended.
  for (auto& thread : stage_threads) thread->join();
  // Their grouped writes are committed before completion reads and finalises the run.
  std::exception_ptr flush_failure;
  try {
    db.group_commits(std::chrono::milliseconds{0});
  } catch (...) {
    flush_failure = std::current_exception();
  }

  // 2.-4. The service threads get a bounded wait each; one still running is left to end by
  // itself (it holds the Core it uses).
  if (!drainer.join_within(kServiceJoinLimit)) {
    logging::print_stderr_line("[orchestrator] WARNING: drainer thread did not exit within " +
                                   std::to_string(kServiceJoinLimit.count()) +
                                   "s \u2014 possible leak.",
                               logging::named_logger(kOrchestratorLogger));
  }
  // The pump delivers what is queued, then ends; a callback stuck forever must not hold up the
  // end of the scan.
  event_q->close();
  pump.join_within(kServiceJoinLimit);
  checkpoint_stop.set();
  checkpoint.join_within(kServiceJoinLimit);
  restore_log_copying();

  // 5. The first kept failure, in stage order, wins over a stop requested at the same time.
  std::exception_ptr stage_failure;
  for (const auto& thread : stage_threads) {
    if (thread->exc()) {
      stage_failure = thread->exc();
      break;
    }
  }
  // Writes that could not be committed at the end fail the run like a stage would.
  if (!stage_failure) stage_failure = flush_failure;
  OrchestratorState seen;
  std::string reason;
  {
    std::lock_guard lock(state_mu);
    seen = state;
    reason = stop_reason;
  }

  const CompletionContext ctx{
      db,
      scan_id.load(),
      drive_id.load(),
      config,
      [this](ScanEvent event) { deliver(event); },
      current_platform(),
      [this](db::Connection& c, std::int64_t drive, const std::string& root) {
        return stages->check_root(c, drive, root);
      },
      refused_root};
  CompletionOutcome outcome;
  if (stage_failure) {
    outcome = complete_failed(ctx, stage_failure);
  } else if (seen == OrchestratorState::STOPPING) {
    outcome = complete_stopped(ctx, reason);
  } else {
    outcome = complete_ran_to_end(ctx, stages->walk_summary(), stages->walked_root());
  }
  // The caller may close the connection once wait() returns; a checkpoint thread left behind
  // finds it handed back.
  db.retire();

  {
    std::lock_guard lock(state_mu);
    state = outcome.complete ? OrchestratorState::COMPLETE : OrchestratorState::FAILED;
    result = std::move(outcome.result);
    failure = outcome.failure;
  }
  done.set();
}

// ---- ThreadedPipelineOrchestrator ----

ThreadedPipelineOrchestrator::ThreadedPipelineOrchestrator(db::Connection& conn,
                                                           std::optional<models::ScanConfig> config,
                                                           EventCallback on_event,
                                                           StageFactory stages,
                                                           OrchestratorSeams seams)
    : core_(std::make_shared<Core>(conn, config ? std::move(*config) : models::ScanConfig{},
                                   std::move(on_event), std::move(stages), std::move(seams))) {}

ThreadedPipelineOrchestrator::~ThreadedPipelineOrchestrator() {
  watchdog_.join();
}

OrchestratorState ThreadedPipelineOrchestrator::state() const {
  std::lock_guard lock(core_->state_mu);
  return core_->state;
}

std::optional<RunResult> ThreadedPipelineOrchestrator::result() const {
  std::lock_guard lock(core_->state_mu);
  return core_->result;
}

void ThreadedPipelineOrchestrator::start(const std::string& root_path, std::int64_t drive_id,
                                         std::int64_t scan_id) {
  Core& c = *core_;
  {
    std::lock_guard lock(c.state_mu);
    if (c.state != OrchestratorState::IDLE) {
      throw RuntimeError("start() called on orchestrator in state " + debug_form(c.state) +
                         "; only valid from IDLE.");
    }
    c.state = OrchestratorState::RUNNING;
  }

  const models::ScanConfig& cfg = c.config;
  auto cap = [](std::int64_t size) { return static_cast<std::size_t>(size > 0 ? size : 0); };
  try {
    c.scan_id = scan_id;
    c.drive_id = drive_id;
    c.discover_q = std::make_unique<RecordQueue<models::FileRecord>>(cap(cfg.discover_q_size));
    c.classify_q =
        std::make_unique<RecordQueue<models::ClassifiedRecord>>(cap(cfg.classify_q_size));
    c.hash_q = std::make_unique<RecordQueue<models::HashedRecord>>(cap(cfg.hash_q_size));
    c.extract_q = std::make_unique<RecordQueue<models::ExtractedRecord>>(cap(cfg.extract_q_size));
    c.event_q = std::make_unique<EventQueue>(cap(cfg.event_q_size));
    if (cfg.enable_vision) {
      c.vision_q = std::make_unique<RecordQueue<models::ExtractedRecord>>(cap(cfg.extract_q_size));
    }
    c.stages = c.factory();
    if (!c.stages) throw RuntimeError("the stage factory made no stages");
  } catch (...) {
    // Nothing has started: end the run here so wait() does not block forever.
    {
      std::lock_guard lock(c.state_mu);
      c.state = OrchestratorState::FAILED;
      c.failure = std::current_exception();
    }
    c.done.set();
    throw;
  }
  c.discover_ctx = StageContext{nullptr, nullptr, &c.stop, &c.pause, &cfg};
  c.stage_ctx = StageContext{&c.db, c.event_q.get(), &c.stop, &c.pause, &cfg, &c.activity};

  // The stage threads run on raw Core pointers: the watchdog, which holds the Core, joins them.
  auto add_stage = [&c](std::string name, std::function<void()> run,
                        std::function<void()> close_queues) {
    c.stage_threads.push_back(std::make_unique<StageThread>(std::move(name), std::move(run),
                                                            std::move(close_queues), c.stop));
  };
  Core* p = &c;
  add_stage(
      "discover",
      [p, root_path, drive_id, scan_id] {
        // A root that is not the drive (another disk at its path, an empty mount point) is not
        // walked: nothing of it is recorded under the drive.
        p->refused_root = p->db.with([&](db::Connection& conn) {
          return refuse_root_before_walk(
              conn, drive_id, root_path,
              [p](db::Connection& c, std::int64_t drive, const std::string& root) {
                return p->stages->check_root(c, drive, root);
              });
        });
        if (p->refused_root) return;
        p->stages->discover(root_path, drive_id, scan_id, *p->discover_q, p->discover_ctx);
      },
      [p] { p->discover_q->close(); });
  add_stage(
      "classify", [p] { p->stages->classify(*p->discover_q, *p->classify_q, p->stage_ctx); },
      [p] {
        p->discover_q->close();
        p->classify_q->close();
      });
  add_stage(
      "hash", [p] { p->stages->hash(*p->classify_q, *p->hash_q, p->stage_ctx); },
      [p] {
        p->classify_q->close();
        p->hash_q->close();
      });
  add_stage(
      "extract", [p] { p->stages->extract(*p->hash_q, *p->extract_q, p->stage_ctx); },
      [p] {
        p->hash_q->close();
        p->extract_q->close();
      });
  if (cfg.enable_vision) {
    add_stage(
        "vision",
        [p] {
          try {
            p->stages->load_vision(p->config);
          } catch (const std::exception& e) {
            logging::named_logger(kOrchestratorLogger)
                .warning(std::string("Vision: model load failed (") + e.what() +
                         "); vision indexing disabled for this scan.");
            pass_through(*p->extract_q, *p->vision_q, p->stop);
            return;
          }
          p->stages->vision(*p->extract_q, *p->vision_q, p->scan_id.load(), p->drive_id.load(),
                            p->stage_ctx);
        },
        [p] {
          p->extract_q->close();
          p->vision_q->close();
        });
  }
  try {
    c.db.with([](db::Connection& conn) { db::set_fts_automerge(conn); });
  } catch (const std::exception& e) {
    // A tuning value: the full-text index merges as before.
    logging::named_logger(kOrchestratorLogger)
        .warning(std::string("full-text merge width not set: ") + e.what());
  }
  // The stages commit per file; grouping those commits keeps the catalog's write cost per window
  // rather than per file. The checkpoint thread flushes each window, the watchdog at the end.
  c.db.group_commits(kGroupCommitWindow);
  for (auto& thread : c.stage_threads) thread->start();
  c.queues_made.store(true, std::memory_order_release);

  // Service threads hold the Core themselves: they may be left behind after their time limit.
  std::shared_ptr<Core> core = core_;
  c.drainer = util::Thread("orchestrator-drainer", [core](std::stop_token) {
    auto& q = core->terminal_q();
    while (q.get()) {
      // The catalog already holds everything a finished record carries.
    }
  });
  c.pump = util::Thread("orchestrator-pump", [core](std::stop_token) { core->pump_fn(); });
  c.checkpoint =
      util::Thread("orchestrator-checkpoint", [core](std::stop_token) { core->checkpoint_fn(); });
  watchdog_ =
      util::Thread("orchestrator-watchdog", [core](std::stop_token) { core->watchdog_fn(); });
}

std::optional<RunResult> ThreadedPipelineOrchestrator::wait() {
  Core& c = *core_;
  {
    std::lock_guard lock(c.state_mu);
    if (c.state == OrchestratorState::IDLE) throw RuntimeError("wait() called before start()");
  }
  c.done.wait();
  std::lock_guard lock(c.state_mu);
  if (c.failure) std::rethrow_exception(c.failure);
  return c.result;
}

bool ThreadedPipelineOrchestrator::wait_for(std::chrono::milliseconds limit) const {
  return core_->done.wait_for(limit);
}

std::string ThreadedPipelineOrchestrator::waiting_for() const {
  return core_->activity.waiting_text();
}

void ThreadedPipelineOrchestrator::stop(std::string_view reason) {
  Core& c = *core_;
  {
    std::lock_guard lock(c.state_mu);
    if (c.state != OrchestratorState::RUNNING && c.state != OrchestratorState::PAUSED) return;
    c.state = OrchestratorState::STOPPING;
    c.stop_reason = std::string(reason);
  }
  c.pause.clear();
  c.stop.set();
  c.close_record_queues();
  c.checkpoint_stop.set();
}

void ThreadedPipelineOrchestrator::pause() {
  core_->set_paused(true);
}

void ThreadedPipelineOrchestrator::resume() {
  core_->set_paused(false);
}

}  // namespace lumatrove::pipeline
