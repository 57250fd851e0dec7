// The scan's optional vision stage: embeds images as the extract stage hands them on.
#pragma once

#include <cstdint>
#include <memory>

#include "lumatrove/pipeline/stage_support.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::pipeline {

// One scan's vision stage on its own thread. It calls the provider from that thread only and
// reaches the catalog only through `db`.
class VisionStage {
 public:
  // `event_q` and `config` (for the event monitor) are optional.
  VisionStage(std::shared_ptr<vision::VisionProvider> provider, LockedDb& db, std::int64_t scan_id,
              std::int64_t drive_id = 0, EventQueue* event_q = nullptr,
              const models::ScanConfig* config = nullptr);

  // Reads `extract_q` until it ends, embedding image records (unless an unchanged file already
  // has the current model's embedding) and forwarding every record in order to `vision_q`; closes
  // both queues on every exit path. A file that cannot be embedded or stored
  // gets a file_errors row (stage "extract") and is still forwarded. Ends early, without
  // forwarding the record in hand, once `stop` is set; waits while `pause` is set. Never throws
  // for a file's failure.
  void run(RecordQueue<models::ExtractedRecord>& extract_q,
           RecordQueue<models::ExtractedRecord>& vision_q, const util::Signal& stop,
           const util::Signal* pause = nullptr);

 private:
  void embed(const models::ExtractedRecord& record, const std::string& model_name);

  std::shared_ptr<vision::VisionProvider> provider_;
  LockedDb& db_;
  std::int64_t scan_id_;
  std::int64_t drive_id_;
  EventQueue* event_q_;
  const models::ScanConfig* config_;
};

}  // namespace lumatrove::pipeline
