// What every scan stage shares: its queues, the locked catalog connection, and the queue
// discipline (record puts retried until they fit or stop, bounded end markers, events that never
// wait, pause checks in 10 ms steps).
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "lumatrove/models/records.h"
#include "lumatrove/models/scan_config.h"
#include "lumatrove/pipeline/locked_db.h"
#include "lumatrove/pipeline/monitors.h"
#include "lumatrove/util/queue.h"

namespace lumatrove::pipeline {

// A record queue; std::nullopt is the end-of-stream marker every stage puts last.
template <typename T>
using RecordQueue = util::BoundedQueue<std::optional<T>>;

// The event queue; std::nullopt is the pump-stop marker (never put by a stage).
using EventQueue = util::BoundedQueue<std::optional<models::ScanEvent>>;

inline constexpr std::chrono::milliseconds RECORD_PUT_TRY{100};
inline constexpr std::chrono::milliseconds END_MARKER_PUT_TRY{50};
inline constexpr std::chrono::seconds END_MARKER_PUT_LIMIT{5};
inline constexpr std::chrono::milliseconds PAUSE_STEP{10};

// What a stage's run() receives besides its input and output queues. The stage entry points:
//   DiscoverStage::run(root_path, drive_id, scan_id, RecordQueue<FileRecord>& out, const
//   StageContext&) ClassifyStage::run(RecordQueue<FileRecord>& in, RecordQueue<ClassifiedRecord>&
//   out, const StageContext&) HashStage::run(RecordQueue<ClassifiedRecord>& in,
//   RecordQueue<HashedRecord>& out, const StageContext&)
//   ExtractStage::run(RecordQueue<HashedRecord>& in, RecordQueue<ExtractedRecord>& out, const
//   StageContext&)
// Each ends its output with the end marker on every exit path; a failure it cannot record on a
// file escapes run() as an exception, which the stage thread keeps.
struct StageContext {
  LockedDb* db = nullptr;         // absent for discover, which never touches the catalog
  EventQueue* event_q = nullptr;  // absent for discover, which emits no events
  const util::Signal* stop = nullptr;   // always present
  const util::Signal* pause = nullptr;  // optional
  const models::ScanConfig* config = nullptr;  // always present
};

// Sleeps while `pause` is set, in 10 ms steps. Answers false when `stop` became set meanwhile.
inline bool wait_while_paused(const util::Signal* pause, const util::Signal& stop) {
  while (pause && pause->is_set()) {
    if (stop.is_set()) return false;
    std::this_thread::sleep_for(PAUSE_STEP);
  }
  return !stop.is_set();
}

// Puts `record`, retrying 0.1 s puts until it fits. Answers false (record dropped) when `stop`
// is found set between tries.
template <typename T>
bool put_record(RecordQueue<T>& q, T record, const util::Signal& stop) {
  std::optional<T> item(std::move(record));
  while (true) {
    if (q.put_for(item, RECORD_PUT_TRY)) return true;
    if (stop.is_set()) return false;
  }
}

// Puts the end marker: 0.05 s tries; once the queue has stayed full for 5 s, or `stop` is set,
// one last non-waiting attempt, then gives up (the consumer is ending already). Answers whether
// the marker went in.
template <typename T>
bool put_end_marker(RecordQueue<T>& q, const util::Signal& stop) {
  const auto first_try = std::chrono::steady_clock::now();
  while (true) {
    std::optional<T> marker;
    if (q.put_for(marker, END_MARKER_PUT_TRY)) return true;
    if (stop.is_set() || std::chrono::steady_clock::now() - first_try >= END_MARKER_PUT_LIMIT) {
      std::optional<T> last;
      return q.try_put(last);
    }
  }
}

// Runs a stage's `body`, then ends `out` with the end marker whether the body returned or threw
// (the failure is rethrown once the marker is put).
template <typename T, typename F>
void run_then_end(RecordQueue<T>& out, const util::Signal& stop, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    put_end_marker(out, stop);
    throw;
  }
  put_end_marker(out, stop);
}

// Puts an event without waiting; a full queue drops it. Reports the put or the drop to the
// settings' event monitor when one is installed.
inline void emit_event(EventQueue& q, models::ScanEvent event, const models::ScanConfig& config) {
  const models::EventType kind = event.event_type;
  std::optional<models::ScanEvent> item(std::move(event));
  const bool put = q.try_put(item);
  if (auto* monitor = config.event_monitor.get()) {
    if (put) {
      monitor->record_produced(kind);
    } else {
      monitor->record_dropped(kind);
    }
  }
}

}  // namespace lumatrove::pipeline
