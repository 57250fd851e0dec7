// Bounded blocking queue that its producer closes, and the stop/pause signals that join the scan's
// stage threads.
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

// A multi-producer, multi-consumer FIFO holding at most `capacity` items (0 = unbounded) that
// its producer closes to end it: close() wakes every waiter, a put on a closed queue fails, and
// gets take what is left before they report the end. All operations are thread-safe.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity = 0) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room as long as it takes; false (item dropped) once the queue is closed.
  bool put(T item) {
    std::unique_lock lock(mu_);
    wait_locked(not_full_, lock, [&] { return closed_ || has_room(); });
    if (closed_) return false;
    push_locked(std::move(item));
    return true;
  }

  // Waits at most `timeout` for room; false (item untouched) when the queue stayed full or is
  // closed.
  template <typename Rep, typename Period>
  bool put_for(T& item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_for(lock, timeout, [&] { return closed_ || has_room(); }) || closed_) {
      return false;
    }
    push_locked(std::move(item));
    return true;
  }

  // Never waits; false (item untouched) when the queue is full or closed.
  bool try_put(T& item) {
    std::lock_guard lock(mu_);
    if (closed_ || !has_room()) return false;
    push_locked(std::move(item));
    return true;
  }

  // Waits for an item as long as it takes; nothing once the queue is closed and empty.
  std::optional<T> get() {
    std::unique_lock lock(mu_);
    wait_locked(not_empty_, lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return pop_locked();
  }

  // Waits at most `timeout`; nothing when the queue stayed empty or is closed and empty.
  template <typename Rep, typename Period>
  std::optional<T> get_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); }) ||
        items_.empty()) {
      return std::nullopt;
    }
    return pop_locked();
  }

  // Never waits; nothing when the queue is empty.
  std::optional<T> try_get() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return pop_locked();
  }

  // Ends the queue: no more puts; what it holds can still be taken. Wakes every waiting put and
  // get. Closing again does nothing.
  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Current number of items; a snapshot that may be stale at once.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

  // Threads waiting now in put() or get(); a snapshot that may be stale at once.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  bool has_room() const { return capacity_ == 0 || items_.size() < capacity_; }

  // Waits on `cv` until `ready`, counted among the waiting while it does.
  template <typename Ready>
  void wait_locked(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready) {
    if (ready()) return;
    ++waiting_;
    cv.wait(lock, ready);
    --waiting_;
  }

  void push_locked(T item) {
    items_.push_back(std::move(item));
    not_empty_.notify_one();
  }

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
  bool closed_ = false;
  std::size_t waiting_ = 0;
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
    {
      std::lock_guard lock(mu_);
      flag_.store(false, std::memory_order_release);
    }
    cv_.notify_all();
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
  // Waits until cleared or until `timeout` passes; answers whether it is still set.
  template <typename Rep, typename Period>
  bool wait_cleared_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, timeout, [&] { return !is_set(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> flag_{false};
};

}  // namespace lumatrove::util
