// The scan's stages run one after another on the caller's thread, and the queue set and task
// record of an extraction handed to workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumatrove/models/records.h"
#include "lumatrove/models/scan_config.h"
#include "lumatrove/pipeline/completion.h"
#include "lumatrove/pipeline/scan_stages.h"
#include "lumatrove/pipeline/stage_support.h"

namespace lumatrove::db {
class Connection;
}

namespace lumatrove::pipeline {

// Runs discover, classify, hash and extract to their ends, one after another, for small folders
// and for exercising the stages without threads. Cannot be stopped; delivers no events (they are
// only counted by the settings' event monitor). Not thread-safe: one run at a time.
class SequentialPipelineRunner {
 public:
  SequentialPipelineRunner(db::Connection& conn,
                           std::optional<models::ScanConfig> config = std::nullopt,
                           StageFactory stages = make_default_stages);

  // Scans `root_path` into the catalog; "complete" or "partial" (no unreadable-file outcomes; a
  // root that does not check as its drive marks nothing removed and ends "partial" with the
  // untrusted-root message).
  // Any failure — a bad root from discovery among them — sets the scan row "failed" (no summary)
  // and is rethrown. Commits.
  RunResult run(const std::string& root_path, std::int64_t drive_id, std::int64_t scan_id);

 private:
  db::Connection& conn_;
  models::ScanConfig config_;
  StageFactory factory_;
};

// One file handed to an extraction worker.
struct ExtractTask {
  std::int64_t file_id = 0;
  std::string path;
  std::string mime_type;
  std::string handler;
  std::int64_t scan_id = 0;
  std::int64_t drive_id = 0;
  std::int64_t retry_count = 0;
};

// The queues of an extraction done by workers, bounded by the settings (discover_q unbounded).
// This build runs its workers as threads, so these are the thread-safe in-process queues.
struct PipelineQueues {
  explicit PipelineQueues(const models::ScanConfig& config = {});

  RecordQueue<models::FileRecord> discover_q;
  RecordQueue<models::ClassifiedRecord> classify_q;
  RecordQueue<models::HashedRecord> hash_q;
  RecordQueue<ExtractTask> extract_task_q;
  RecordQueue<models::ExtractResult> extract_result_q;
  EventQueue event_q;
};

}  // namespace lumatrove::pipeline
