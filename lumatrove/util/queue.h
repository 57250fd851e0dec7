// Bounded blocking queue and the stop/pause signals that join the scan's stage threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace lumatrove::util {

// A multi-producer, multi-consumer FIFO holding at most `capacity` items (0 = unbounded).
// All operations are thread-safe.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity = 0) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room as long as it takes.
  void put(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return has_room(); });
    items_.push_back(std::move(item));
    not_empty_.notify_one();
  }

  // Waits at most `timeout` for room; false (item untouched) when the queue stayed full.
  template <typename Rep, typename Period>
  bool put_for(T& item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_for(lock, timeout, [&] { return has_room(); })) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Never waits; false (item untouched) when the queue is full.
  bool try_put(T& item) {
    std::lock_guard lock(mu_);
    if (!has_room()) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item as long as it takes.
  T get() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    return pop_locked();
  }

  // Waits at most `timeout`; nothing when the queue stayed empty.
  template <typename Rep, typename Period>
  std::optional<T> get_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return pop_locked();
  }

  std::optional<T> try_get() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return pop_locked();
  }

  // Current number of items; a snapshot that may be stale at once.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  bool has_room() const { return capacity_ == 0 || items_.size() < capacity_; }

  T pop_locked() {
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
};

// A settable flag that threads can poll or wait on (stop, pause, done). Thread-safe; polling is
// one atomic load, since every stage polls its signals for every record.
class Signal {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      flag_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mu_);
    flag_.store(false, std::memory_order_release);
  }
  bool is_set() const { return flag_.load(std::memory_order_acquire); }
  // Waits until set or until `timeout` passes; answers whether it is set.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return is_set(); });
  }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return is_set(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> flag_{false};
};

}  // namespace lumatrove::util
