// The settings record of one scan, with its JSON text form.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lumatrove::pipeline {
class EventQueueMonitor;
class DiscoverQueueMonitor;
}  // namespace lumatrove::pipeline

namespace lumatrove::models {

// Processors this process may run on (its affinity mask, else the machine's count), or nothing
// when neither is available.
std::optional<std::int64_t> processor_count() noexcept;

// Default extract-worker count for `processors`: one less than the count, clamped to 1..4;
// an unknown count is taken as 4.
std::int64_t default_extract_workers(std::optional<std::int64_t> processors) noexcept;

// Built by whoever starts a scan and only read by the stages. An aggregate: any field may be given
// by name (designated initializers, in declaration order); the rest keep their defaults. Fields are
// in declaration order, which is also the member order of the JSON form.
struct ScanConfig {
  // Extraction threads, each with its own worker process. Read from the machine when the record
  // is built.
  std::int64_t n_extract_workers = default_extract_workers(processor_count());
  std::int64_t n_hash_threads = 2;
  std::int64_t hash_partial_threshold_bytes = 524288000;   // at least this: head-only digests
  std::int64_t extract_skip_threshold_bytes = 2147483648;  // larger than this: not extracted
  std::int64_t max_extracted_text_chars = 100000;
  // Per-file time limit of an isolated extraction, files before a worker is replaced, and the
  // worker's data-segment cap.
  std::int64_t extract_worker_timeout_secs = 30;
  std::int64_t worker_max_tasks_before_recycle = 1000;
  std::int64_t worker_max_memory_mb = 500;
  std::int64_t classify_q_size = 10000;
  std::int64_t hash_q_size = 1000;
  std::int64_t extract_q_size = 500;
  std::int64_t event_q_size = 1000;
  std::int64_t discover_q_size = 50000;
  std::int64_t max_file_events_per_sec = 5;
  std::int64_t db_batch_size = 500;
  double db_batch_timeout_secs = 2.0;
  std::int64_t checkpoint_interval_secs = 60;
  std::int64_t insight_tick_secs = 30;
  std::int64_t image_max_pixels = 500000000;
  std::int64_t image_max_dimension = 65535;
  std::int64_t image_max_memory_bytes = 2147483648;
  bool force_reextract = false;
  bool enable_ocr = false;
  std::int64_t ocr_max_pages = 50;
  std::int64_t ocr_max_image_pixels = 4000000;
  bool enable_vision = false;
  std::string vision_model_arch = "ViT-B-32";
  std::string vision_pretrained = "openai";
  bool enable_video_metadata = false;
  std::optional<std::string> thumbnail_dir{};  // absent: no scan-time previews are written
  bool follow_symlinks = false;
  std::set<std::string> excluded_paths{};  // fully resolved paths never recorded
  bool skip_hidden_files = false;
  bool incremental = true;
  // Instrumentation hooks: outside the JSON form, equality and the printed form.
  std::shared_ptr<pipeline::EventQueueMonitor> event_monitor{};
  std::shared_ptr<pipeline::DiscoverQueueMonitor> discover_monitor{};

  // The JSON form: one line, ", " and ": " separators, non-ASCII escaped, hooks left out.
  std::string to_json() const;

  // Parses one JSON object. The two hook members are dropped; missing members take defaults.
  // Throws ValueError for malformed text, a non-object, a member naming no field (the message
  // names it) or a value of the wrong type.
  static ScanConfig from_json(std::string_view text);

  // Field-by-field equality, ignoring the two hooks.
  friend bool operator==(const ScanConfig& a, const ScanConfig& b);
};

// Printed form: "ScanConfig(" + the JSON form + ")".
std::ostream& operator<<(std::ostream& out, const ScanConfig& config);

}  // namespace lumatrove::models
