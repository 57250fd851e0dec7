// Queue monitors: cumulative counters under one lock each.
#include "lumatrove/pipeline/monitors.h"

#include <sys/resource.h>

#include <algorithm>

#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::pipeline {

// The kernel reports a high-water mark, so a later call never returns less than an earlier one,
// even after memory has been freed.
std::int64_t peak_rss_kb() noexcept {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::int64_t>(usage.ru_maxrss);  // KiB on Linux
}

namespace {
// Goes through JSON to print the shortest form, so 12.5 gives "12.5" where std::to_string would
// give "12.500000".
std::string number_text(double value) {
  return Json(value).dump();
}
}  // namespace

EventQueueMonitor::EventQueueMonitor(bool enabled)
    : enabled_(enabled), start_(util::monotonic_now()) {}

void EventQueueMonitor::record_produced(models::EventType kind) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  ++produced_;
  ++produced_by_type_[std::string(models::to_string(kind))];
}

void EventQueueMonitor::record_dropped(models::EventType kind) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  ++dropped_;
  // Moves in step with dropped_, since a full queue is recorded here only through the event it
  // cost.
  ++full_count_;
  ++dropped_by_type_[std::string(models::to_string(kind))];
}

// The kind is ignored: deliveries have no split by type, just the total that report() subtracts
// from produced_.
void EventQueueMonitor::record_delivered(models::EventType) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  ++delivered_;
}

void EventQueueMonitor::sample_depth(std::size_t depth) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  depth_max_ = std::max<std::int64_t>(depth_max_, static_cast<std::int64_t>(depth));
}

// Works on a disabled monitor too. The start time and the counters change under one lock, so a
// report never mixes an old count with a new start.
void EventQueueMonitor::reset() {
  std::lock_guard lock(mu_);
  start_ = util::monotonic_now();
  produced_ = dropped_ = delivered_ = depth_max_ = full_count_ = 0;
  produced_by_type_.clear();
  dropped_by_type_.clear();
}

// The caller must hold mu_, which is not recursive: locking it again here would deadlock report()
// and summary_line().
double EventQueueMonitor::drop_rate_pct_locked() const {
  // Produced and dropped are treated as separate events, so an event must be recorded as one or
  // the other. With 2 produced and 1 dropped the total is 3 and the rate 33.33; with none recorded
  // the rate is 0 rather than a division by zero.
  const std::int64_t total = produced_ + dropped_;
  if (total == 0) return 0.0;
  return util::round_half_even(static_cast<double>(dropped_) / static_cast<double>(total) * 100.0,
                               2);
}

Row EventQueueMonitor::report() const {
  std::lock_guard lock(mu_);
  Row out = Row::object();
  out["enabled"] = enabled_;
  out["elapsed_secs"] = util::round_half_even(util::monotonic_now() - start_, 2);
  out["produced"] = produced_;
  out["dropped"] = dropped_;
  out["delivered"] = delivered_;
  out["depth_max"] = depth_max_;
  out["full_count"] = full_count_;
  out["drop_rate_pct"] = drop_rate_pct_locked();
  Row by_type = Row::object();
  for (const auto& [k, v] : produced_by_type_) by_type[k] = v;
  out["produced_by_type"] = by_type;
  Row dropped_by = Row::object();
  for (const auto& [k, v] : dropped_by_type_) dropped_by[k] = v;
  out["dropped_by_type"] = dropped_by;
  out["produced_minus_delivered"] = produced_ - delivered_;
  return out;
}

std::string EventQueueMonitor::summary_line() const {
  std::lock_guard lock(mu_);
  return "event_q: produced=" + std::to_string(produced_) + " dropped=" + std::to_string(dropped_) +
         " delivered=" + std::to_string(delivered_) + " depth_max=" + std::to_string(depth_max_) +
         " drop_rate=" + number_text(drop_rate_pct_locked()) + "%";
}

DiscoverQueueMonitor::DiscoverQueueMonitor(bool enabled)
    : enabled_(enabled), start_(util::monotonic_now()) {
  // The baseline is the process's peak so far, not its current use, so growth stays 0 until the
  // scan pushes memory above any earlier peak.
  rss_baseline_kb_ = peak_rss_kb();
  rss_peak_kb_ = rss_baseline_kb_;
}

// The caller holds mu_. Times are seconds since start_, and depth_max_ rises only here, so a peak
// between two samples is not seen.
void DiscoverQueueMonitor::sample_locked(std::size_t depth) {
  const auto d = static_cast<std::int64_t>(depth);
  depth_samples_.emplace_back(util::round_half_even(util::monotonic_now() - start_, 3), d);
  depth_max_ = std::max(depth_max_, d);
}

void DiscoverQueueMonitor::record_produced(std::size_t depth, double wait_ms) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  ++produced_;
  producer_wait_total_ms_ += wait_ms;
  // The count is already raised, so the first sample comes with record 500, not with the first
  // one. The depth passed for other records is ignored, and the memory peak is refreshed only on
  // this path, which keeps the system call off most puts.
  if (produced_ % kDepthSampleInterval == 0) {
    sample_locked(depth);
    rss_peak_kb_ = std::max(rss_peak_kb_, peak_rss_kb());
  }
}

void DiscoverQueueMonitor::record_consumed(double wait_ms) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  ++consumed_;
  consumer_wait_total_ms_ += wait_ms;
}

void DiscoverQueueMonitor::record_full() {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  ++full_count_;
}

void DiscoverQueueMonitor::sample_depth(std::size_t depth) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  // Adds an entry on every call and leaves the memory peak as it was.
  sample_locked(depth);
}

void DiscoverQueueMonitor::reset() {
  std::lock_guard lock(mu_);
  start_ = util::monotonic_now();
  produced_ = consumed_ = depth_max_ = full_count_ = 0;
  depth_samples_.clear();
  producer_wait_total_ms_ = consumer_wait_total_ms_ = 0.0;
  // Because the peak never falls, growth after a reset counts only memory beyond the highest use
  // before it.
  rss_baseline_kb_ = peak_rss_kb();
  rss_peak_kb_ = rss_baseline_kb_;
}

Row DiscoverQueueMonitor::report() const {
  std::lock_guard lock(mu_);
  const double elapsed = util::monotonic_now() - start_;
  // Both rates are averages since start_, waiting included; the guard covers a report made before
  // the clock has advanced.
  const double producer_rate = elapsed > 0 ? static_cast<double>(produced_) / elapsed : 0.0;
  const double consumer_rate = elapsed > 0 ? static_cast<double>(consumed_) / elapsed : 0.0;
  Row out = Row::object();
  out["enabled"] = enabled_;
  out["elapsed_secs"] = util::round_half_even(elapsed, 2);
  out["produced"] = produced_;
  out["consumed"] = consumed_;
  out["in_flight"] = produced_ - consumed_;
  out["depth_max"] = depth_max_;
  out["full_count"] = full_count_;
  out["producer_rate_per_sec"] = util::round_half_even(producer_rate, 1);
  out["consumer_rate_per_sec"] = util::round_half_even(consumer_rate, 1);
  // Above 1 the walk outruns classification: 1000 produced and 400 consumed give 2.5, whatever the
  // elapsed time. Null stands for no ratio while nothing has been consumed.
  out["rate_ratio"] = consumer_rate > 0
                          ? Row(util::round_half_even(producer_rate / consumer_rate, 2))
                          : Row(nullptr);
  out["producer_wait_total_ms"] = util::round_half_even(producer_wait_total_ms_, 2);
  out["consumer_wait_total_ms"] = util::round_half_even(consumer_wait_total_ms_, 2);
  // Scales the deepest sample, not the current depth: 10000 records * 347 bytes / 1024 / 1024
  // gives 3.31.
  out["estimated_peak_queue_mb"] =
      util::round_half_even(static_cast<double>(depth_max_) * kBytesPerRecord / 1024.0 / 1024.0, 2);
  out["rss_baseline_kb"] = rss_baseline_kb_;
  out["rss_peak_kb"] = rss_peak_kb_;
  out["rss_growth_kb"] = rss_peak_kb_ - rss_baseline_kb_;
  Row samples = Row::array();
  for (const auto& [t, d] : depth_samples_) samples.push_back(Row::array({t, d}));
  out["depth_samples"] = samples;
  return out;
}

std::string DiscoverQueueMonitor::summary_line() const {
  // Has to finish before the lock below is taken, because report() locks mu_ itself. The ratio is
  // therefore from a slightly earlier moment than the counts printed beside it.
  const Row r = report();
  const double est = static_cast<double>(depth_max_) * kBytesPerRecord / 1024.0 / 1024.0;
  std::lock_guard lock(mu_);
  return "discover_q: produced=" + std::to_string(produced_) +
         " consumed=" + std::to_string(consumed_) +
         " in_flight=" + std::to_string(produced_ - consumed_) +
         " depth_max=" + std::to_string(depth_max_) + " est_peak_mb=" + util::format_fixed(est, 1) +
         " rate_ratio=" + r["rate_ratio"].dump();
}

}  // namespace lumatrove::pipeline
