// Optional counters of what the event queue and the discover queue do during a scan.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/models/records.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::pipeline {

// The process's peak resident memory in KiB; 0 when it cannot be read.
std::int64_t peak_rss_kb() noexcept;

// Counts events put, dropped and delivered. Every operation is thread-safe; a disabled monitor
// records nothing (the check happens before the lock).
class EventQueueMonitor {
 public:
  explicit EventQueueMonitor(bool enabled = true);

  bool enabled() const { return enabled_; }
  void record_produced(models::EventType kind);
  void record_dropped(models::EventType kind);
  void record_delivered(models::EventType kind);
  // Raises depth_max to `depth` when higher (pass the queue's current size).
  void sample_depth(std::size_t depth);
  template <typename Queue>
  void sample_queue(const Queue& queue) {
    if (enabled_) sample_depth(queue.size());
  }
  void reset();

  // {"enabled", "elapsed_secs", "produced", "dropped", "delivered", "depth_max", "full_count",
  //  "drop_rate_pct", "produced_by_type", "dropped_by_type", "produced_minus_delivered"}.
  Row report() const;
  // "event_q: produced=N dropped=N delivered=N depth_max=N drop_rate=X%".
  std::string summary_line() const;

 private:
  double drop_rate_pct_locked() const;

  const bool enabled_;
  mutable std::mutex mu_;
  double start_ = 0.0;
  std::int64_t produced_ = 0;
  std::int64_t dropped_ = 0;
  std::int64_t delivered_ = 0;
  std::int64_t depth_max_ = 0;
  std::int64_t full_count_ = 0;
  std::map<std::string, std::int64_t> produced_by_type_;
  std::map<std::string, std::int64_t> dropped_by_type_;
};

// Measures how far the walk runs ahead of classification and what that costs in memory.
class DiscoverQueueMonitor {
 public:
  static constexpr std::int64_t kDepthSampleInterval = 500;
  // Estimated bytes one queued file record takes.
  static constexpr double kBytesPerRecord = 347.0;

  explicit DiscoverQueueMonitor(bool enabled = true);

  bool enabled() const { return enabled_; }
  // One record put, after waiting `wait_ms`; every 500th also samples depth and memory.
  void record_produced(std::size_t depth, double wait_ms = 0.0);
  void record_consumed(double wait_ms = 0.0);
  void record_full();
  // Appends a depth sample now.
  void sample_depth(std::size_t depth);
  void reset();

  // {"enabled", "elapsed_secs", "produced", "consumed", "in_flight", "depth_max", "full_count",
  //  "producer_rate_per_sec", "consumer_rate_per_sec", "rate_ratio", "producer_wait_total_ms",
  //  "consumer_wait_total_ms", "estimated_peak_queue_mb", "rss_baseline_kb", "rss_peak_kb",
  //  "rss_growth_kb", "depth_samples"}.
  Row report() const;
  // "discover_q: produced=N consumed=N in_flight=N depth_max=N est_peak_mb=X.X rate_ratio=R".
  std::string summary_line() const;

 private:
  void sample_locked(std::size_t depth);

  const bool enabled_;
  mutable std::mutex mu_;
  double start_ = 0.0;
  std::int64_t produced_ = 0;
  std::int64_t consumed_ = 0;
  std::int64_t depth_max_ = 0;
  std::vector<std::pair<double, std::int64_t>> depth_samples_;
  double producer_wait_total_ms_ = 0.0;
  double consumer_wait_total_ms_ = 0.0;
  std::int64_t full_count_ = 0;
  std::int64_t rss_baseline_kb_ = 0;
  std::int64_t rss_peak_kb_ = 0;
};

}  // namespace lumatrove::pipeline
