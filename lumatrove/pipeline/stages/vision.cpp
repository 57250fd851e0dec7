// The vision stage.
#include "lumatrove/pipeline/stages/vision.h"

#include "lumatrove/system/constants.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/vision_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/time.h"

namespace lumatrove::pipeline {

namespace {

// The logger is built on the first call and kept. Initialisation of a function-local static is
// thread-safe, so the stage thread needs no setup step.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.pipeline.vision");
  return logger;
}

}  // namespace

VisionStage::VisionStage(std::shared_ptr<vision::VisionProvider> provider, LockedDb& db,
                         std::int64_t scan_id, std::int64_t drive_id, EventQueue* event_q,
                         const models::ScanConfig* config)
    : provider_(std::move(provider)),
      db_(db),
      scan_id_(scan_id),
      drive_id_(drive_id),
      event_q_(event_q),
      config_(config) {}

// Turns one image into a stored embedding. The provider finishes before db_.with() is entered, so
// the catalog connection is not held during the slow part. Provider and database failures both end
// in the catch below, which lets run() go on and forward the record.
void VisionStage::embed(const models::ExtractedRecord& record, const std::string& model_name) {
  try {
    const vision::EmbeddingBlob blob = provider_->embed_image(record.path);
    db_.with([&](db::Connection& conn) {
      db::upsert_vision_embedding(conn, record.file_id, model_name, blob, util::utc_iso_now(),
                                  false);
    });
    // The commit comes before the event, so a commit that throws announces nothing.
    db_.commit_now();
    if (event_q_) {
      models::ScanEvent event;
      event.event_type = models::EventType::FILE_VISION_INDEXED;
      event.scan_id = scan_id_;
      event.drive_id = drive_id_;
      event.file_id = record.file_id;
      event.filename = record.filename;
      if (config_) {
        emit_event(*event_q_, std::move(event), *config_);
      } else {
        event_q_->try_put(event);
      }
    }
  } catch (const std::exception& e) {
    const FailureInfo info = describe_failure(e);
    log().warning("vision: " + record.path + ": " + info.kind + ": " + info.message);
    // Recording the failure can itself fail, for example when the database caused the first one.
    // The inner try keeps that from leaving embed() and ending the loop in run().
    try {
      db_.with([&](db::Connection& conn) {
        db::log_file_error(conn, record.file_id, scan_id_, Stage::kExtract, info.kind,
                           info.message);
      });
      db_.commit_grouped();
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "vision: file error row", "not recorded");
    }
  }
}

void VisionStage::run(RecordQueue<models::ExtractedRecord>& extract_q,
                      RecordQueue<models::ExtractedRecord>& vision_q, const util::Signal& stop,
                      const util::Signal* pause) {
  run_then_close(extract_q, vision_q, [&] {
    const std::string model_name = provider_->model_name();
    while (wait_while_paused(pause, stop)) {
      std::optional<models::ExtractedRecord> item = extract_q.get();
      // The queue wait can outlast a stop request, so the signal is checked again before the
      // record is used.
      if (!item || stop.is_set()) break;
      const models::ExtractedRecord& record = *item;
      if (is_vision_image_ext(record.extension)) {
        // Stays empty when the read below throws, and an empty optional never equals a model name,
        // so the image is embedded again.
        std::optional<std::string> stored;
        try {
          stored = db_.with([&](db::Connection& conn) {
            return db::get_vision_embedding_model(conn, record.file_id);
          });
        } catch (const std::exception&) {
          util::log_swallowed_failure(log(), "vision: stored model read", "embedding again");
        }
        // Both conditions are needed: a row stored under "m1" is redone when the model is now
        // "m2", and a file not marked incremental_skip is redone even under the same model.
        if (!(stored == model_name && record.incremental_skip)) embed(record, model_name);
      }
      // `record` refers into `item`, so the move must come after its last use.
      if (!vision_q.put(std::move(*item))) break;
    }
  });
}

}  // namespace lumatrove::pipeline
