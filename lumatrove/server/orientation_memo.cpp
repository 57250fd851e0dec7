// The lazy orientation check's memory of recent failures.
#include "lumatrove/server/orientation_memo.h"

namespace lumatrove::server {

bool OrientationMemo::recently_failed(std::int64_t file_id, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  const auto it = failed_at_.find(file_id);
  if (it == failed_at_.end()) return false;
  // An expired entry stays in the map until the file is recorded again, forgotten or the map is
  // emptied. At an age of exactly 300 seconds the answer is already false.
  return std::chrono::duration<double>(now - it->second).count() < kLazyOrientRetrySeconds;
}

void OrientationMemo::record_failure(std::int64_t file_id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Testing before the insert keeps the map at 4096 entries or fewer. The test also empties a full
  // map when file_id is already in it.
  if (failed_at_.size() >= kLazyOrientMemoMax) failed_at_.clear();
  failed_at_[file_id] = now;
}

void OrientationMemo::forget(std::int64_t file_id) {
  std::lock_guard lock(mu_);
  failed_at_.erase(file_id);
}

std::size_t OrientationMemo::size() const {
  std::lock_guard lock(mu_);
  return failed_at_.size();
}

bool OrientationMemo::contains(std::int64_t file_id) const {
  std::lock_guard lock(mu_);
  return failed_at_.count(file_id) != 0;
}

}  // namespace lumatrove::server
