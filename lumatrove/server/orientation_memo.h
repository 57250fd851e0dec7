// The files whose lazy thumbnail orientation check did not succeed lately, shared by every request
// thread so a file on an offline drive is not examined on every thumbnail request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace lumatrove::server {

inline constexpr double kLazyOrientRetrySeconds = 300.0;
inline constexpr std::size_t kLazyOrientMemoMax = 4096;

// Thread-safe: one lock, held only around the map operations.
class OrientationMemo {
 public:
  using Clock = std::chrono::steady_clock;

  // True when the last failed check of `file_id` is younger than kLazyOrientRetrySeconds.
  bool recently_failed(std::int64_t file_id, Clock::time_point now) const;
  // Remembers a failed check at `now`; a memo already holding kLazyOrientMemoMax entries is
  // emptied first.
  void record_failure(std::int64_t file_id, Clock::time_point now);
  // Forgets the file after a check that succeeded.
  void forget(std::int64_t file_id);
  std::size_t size() const;
  bool contains(std::int64_t file_id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, Clock::time_point> failed_at_;
};

}  // namespace lumatrove::server
