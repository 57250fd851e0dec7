// The single-threaded scan runner and the worker queue set.
#include "lumatrove/pipeline/sequential_runner.h"

#include <exception>
#include <utility>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/pipeline/monitors.h"

namespace lumatrove::pipeline {

namespace {

// Zero is the queues' "no limit" value, so a zero or negative setting means unbounded: -5 gives 0,
// 500 gives 500. Without the clamp, -5 would cast to a huge size_t.
std::size_t bound(std::int64_t size) {
  return static_cast<std::size_t>(size > 0 ? size : 0);
}

}  // namespace

// `conn` is kept by reference and must outlive the runner. Without a config, the default
// ScanConfig applies.
SequentialPipelineRunner::SequentialPipelineRunner(db::Connection& conn,
                                                   std::optional<models::ScanConfig> config,
                                                   StageFactory stages)
    : conn_(conn),
      config_(config ? std::move(*config) : models::ScanConfig{}),
      factory_(std::move(stages)) {}

RunResult SequentialPipelineRunner::run(const std::string& root_path, std::int64_t drive_id,
                                        std::int64_t scan_id) {
  const util::Signal stop;  // never set
  // Each stage runs to its end before the next one reads, so these four queues must have room for
  // a whole scan: a put waiting for space would never return on this single thread.
  RecordQueue<models::FileRecord> discover_q;
  RecordQueue<models::ClassifiedRecord> classify_q;
  RecordQueue<models::HashedRecord> hash_q;
  RecordQueue<models::ExtractedRecord> extract_q;
  // Nothing reads this queue until the stages are done, and emit_event drops what does not fit.
  // With a bound of 100 and 250 events emitted that way, 100 are later counted as delivered and
  // 150 as dropped.
  EventQueue event_q(bound(config_.event_q_size));
  // The stages take the connection through the lock-holding wrapper; on one thread it is
  // uncontended.
  LockedDb db(conn_);
  const StageContext discover_ctx{nullptr, nullptr, &stop, nullptr, &config_};
  const StageContext stage_ctx{&db, &event_q, &stop, nullptr, &config_};

  try {
    // Made inside the try, so a factory that throws or returns null also leaves the scan row
    // "failed".
    std::unique_ptr<ScanStages> stages = factory_();
    if (!stages) throw RuntimeError("the stage factory made no stages");
    const RootChecker check = [&stages](db::Connection& conn, std::int64_t drive,
                                        const std::string& root) {
      return stages->check_root(conn, drive, root);
    };
    // A root that is not the drive is not walked, so nothing of it is recorded under the drive.
    const std::optional<std::string> refused = db.with([&](db::Connection& c) {
      return refuse_root_before_walk(c, drive_id, root_path, check);
    });
    if (refused) {
      // Closing the empty queue stands in for discovery: classify finds no record, ends and closes
      // its output, and the later stages run out the same way. Left open, classify's get() would
      // wait forever.
      discover_q.close();
    } else {
      stages->discover(root_path, drive_id, scan_id, discover_q, discover_ctx);
    }
    stages->classify(discover_q, classify_q, stage_ctx);
    stages->hash(classify_q, hash_q, stage_ctx);
    stages->extract(hash_q, extract_q, stage_ctx);
    while (extract_q.get()) {
      // Finished records carry nothing the catalog lacks.
    }

    const WalkSummary walk = stages->walk_summary().value_or(WalkSummary{});
    std::int64_t files_missing = 0;
    std::optional<std::string> untrusted = refused;
    // The root is checked a second time, after the walk, because the step below treats files the
    // walk did not meet as missing. A refusal from before the walk is kept as it is.
    if (!untrusted && walk.complete && config_.incremental) {
      untrusted = db.with(
          [&](db::Connection& c) { return check_scan_root(c, drive_id, stages->walked_root(), check); });
    }
    if (walk.complete && config_.incremental && !untrusted) {
      const auto ids =
          db.with([&](db::Connection& c) { return reconcile_missing(c, scan_id, drive_id, walk); });
      for (const std::int64_t id : ids) {
        models::ScanEvent event =
            models::ScanEvent::make(models::EventType::FILE_MISSING, scan_id, drive_id);
        event.file_id = id;
        emit_event(event_q, std::move(event), config_);
      }
      // Counted from the ids, not from the events, so a dropped event does not lower the number.
      files_missing = static_cast<std::int64_t>(ids.size());
    }

    // No callback: events are only counted.
    while (auto event = event_q.try_get()) {
      // The queue is not closed here, so the loop uses try_get, which ends on empty where get()
      // would wait.
      if (auto* monitor = config_.event_monitor.get()) monitor->record_delivered(event->event_type);
    }

    RunResult result = db.with([&](db::Connection& c) {
      RunResult counts = read_counts(c, scan_id);
      store_counts(c, counts);
      // Tested before walk.complete: a full walk of a root that failed the second check still ends
      // "partial", with that message.
      if (untrusted) {
        counts.status = ScanStatus::kPartial;
        db::update_scan_status(c, scan_id, ScanStatus::kPartial, *untrusted);
      } else if (walk.complete) {
        counts.status = ScanStatus::kComplete;
        db::update_scan_status(c, scan_id, ScanStatus::kComplete);
      } else {
        counts.status = ScanStatus::kPartial;
        db::update_scan_status(c, scan_id, ScanStatus::kPartial,
                               kPartialSummaryPrefix + walk.first_error.value_or(""));
      }
      return counts;
    });
    result.files_missing = files_missing;
    return result;
  } catch (...) {
    try {
      db.with([&](db::Connection& c) { db::update_scan_status(c, scan_id, ScanStatus::kFailed); });
    } catch (const std::exception& e) {
      // The original failure is what the caller needs to see.
      logging::named_logger("lumatrove.pipeline.sequential_runner")
          .warning(std::string("scan status 'failed' not stored: ") + e.what());
    }
    // The inner handler has finished by now, so this rethrows the scan's own exception, not the
    // one from the status update.
    throw;
  }
}

// extract_q_size bounds the two extraction queues separately: 64 allows 64 waiting tasks and
// another 64 waiting results.
PipelineQueues::PipelineQueues(const models::ScanConfig& config)
    : discover_q(0),
      classify_q(bound(config.classify_q_size)),
      hash_q(bound(config.hash_q_size)),
      extract_task_q(bound(config.extract_q_size)),
      extract_result_q(bound(config.extract_q_size)),
      event_q(bound(config.event_q_size)) {}

}  // namespace lumatrove::pipeline
