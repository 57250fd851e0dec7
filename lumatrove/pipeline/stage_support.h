// What every scan stage shares: its queues, the locked catalog connection, and the queue
// discipline (queues closed at both ends when a stage ends, events that never wait, pauses a
// resume wakes).
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "lumatrove/models/records.h"
#include "lumatrove/models/scan_config.h"
#include "lumatrove/pipeline/locked_db.h"
#include "lumatrove/pipeline/monitors.h"
#include "lumatrove/pipeline/scan_activity.h"
#include "lumatrove/util/queue.h"

namespace lumatrove::pipeline {

// A record queue; the producing stage closes it once it has put its last record, and the
// consuming stage closes it when it stops reading, so a producer waiting for room is let go.
template <typename T>
using RecordQueue = util::BoundedQueue<T>;

// The event queue; closed once every stage has ended, which lets the event pump finish.
using EventQueue = util::BoundedQueue<models::ScanEvent>;

// How often a paused stage looks at the stop signal (a resume wakes it at once).
inline constexpr std::chrono::milliseconds kPauseStep{250};

// What a stage's run() receives besides its input and output queues. The stage entry points:
//   DiscoverStage::run(root_path, drive_id, scan_id, RecordQueue<FileRecord>& out, ctx)
//   ClassifyStage::run(RecordQueue<FileRecord>& in, RecordQueue<ClassifiedRecord>& out, ctx)
//   HashStage::run(RecordQueue<ClassifiedRecord>& in, RecordQueue<HashedRecord>& out, ctx)
//   ExtractStage::run(RecordQueue<HashedRecord>& in, RecordQueue<ExtractedRecord>& out, ctx)
// Each closes its input and its output on every exit path; a failure it cannot record on a file
// escapes run() as an exception, which the stage thread keeps.
struct StageContext {
  LockedDb* db = nullptr;         // absent for discover, which never touches the catalog
  EventQueue* event_q = nullptr;  // absent for discover, which emits no events
  const util::Signal* stop = nullptr;   // always present
  const util::Signal* pause = nullptr;  // optional
  const models::ScanConfig* config = nullptr;  // always present
  ScanActivity* activity = nullptr;            // optional: what the stages are waiting for
};

// Waits while `pause` is set; a resume wakes it. Answers false when `stop` became set meanwhile.
inline bool wait_while_paused(const util::Signal* pause, const util::Signal& stop) {
  while (pause && pause->is_set()) {
    if (stop.is_set()) return false;
    pause->wait_cleared_for(kPauseStep);
  }
  return !stop.is_set();
}

// Runs a stage's `body`, then closes its queues (`out`, and `in` when given) whether the body
// returned or threw (the failure is rethrown once they are closed).
template <typename Out, typename F>
void run_then_close(Out& out, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    out.close();
    throw;
  }
  out.close();
}

template <typename In, typename Out, typename F>
void run_then_close(In& in, Out& out, F&& body) {
  try {
    run_then_close(out, std::forward<F>(body));
  } catch (...) {
    in.close();
    throw;
  }
  in.close();
}

// Puts an event without waiting; a full queue drops it. Reports the put or the drop to the
// settings' event monitor when one is installed.
inline void emit_event(EventQueue& q, models::ScanEvent event, const models::ScanConfig& config) {
  const models::EventType kind = event.event_type;
  const bool put = q.try_put(event);
  if (auto* monitor = config.event_monitor.get()) {
    if (put) {
      monitor->record_produced(kind);
    } else {
      monitor->record_dropped(kind);
    }
  }
}

}  // namespace lumatrove::pipeline
