// Named jthreads, and the hand-over of those dropped on themselves.
#include "lumatrove/util/thread.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>


namespace lumatrove::util {

namespace {

// Threads whose last owner was dropped on the thread itself (each has at most its last few
// instructions left), and threads left to end by themselves; the next Thread started joins those
// that have ended.
class Handover {
 public:
  // Takes `thread` over; throws std::bad_alloc, leaving it where it was, when there is no room.
  void add(std::jthread& thread, std::shared_ptr<const Signal> ended) {
    std::lock_guard lock(mu_);
    left_.reserve(left_.size() + 1);
    left_.push_back(Left{std::move(thread), std::move(ended)});
  }

  void join_ended() {
    std::vector<Left> ended;
    {
      std::lock_guard lock(mu_);
      if (left_.empty()) return;
      const auto split = std::stable_partition(left_.begin(), left_.end(),
                                               [](const Left& l) { return !l.ended->is_set(); });
      ended.assign(std::make_move_iterator(split), std::make_move_iterator(left_.end()));
      left_.erase(split, left_.end());
    }
    // Joined here, outside the lock: each has only its return left.
  }

 private:
  struct Left {
    std::jthread thread;
    std::shared_ptr<const Signal> ended;
  };
  std::mutex mu_;
  std::vector<Left> left_;
};

Handover& handover() {
  // Never destroyed: a thread may hand itself over while the program exits.
  static Handover* const instance = new Handover;
  return *instance;
}

const std::string& no_name() {
  static const std::string empty;
  return empty;
}

}  // namespace

std::shared_ptr<Thread::State> Thread::make_state(std::string name) {
  handover().join_ended();
  auto state = std::make_shared<State>();
  state->name = std::move(name);
  return state;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() {
  release();
}

void Thread::release() noexcept {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    hand_over();
    return;
  }
  thread_.join();
}

void Thread::hand_over() noexcept {
  try {
    handover().add(thread_, std::shared_ptr<const Signal>(state_, &state_->ended));
  } catch (...) {
    // No memory for the hand-over: the thread object is kept for good rather than joined where
    // it may never end (or on itself, which would end the program).
    if (!new (std::nothrow) std::jthread(std::move(thread_))) std::terminate();
  }
}

void Thread::leave_to_end() noexcept {
  if (!thread_.joinable()) return;
  hand_over();
}

const std::string& Thread::name() const {
  return state_ ? state_->name : no_name();
}

bool Thread::alive() const noexcept {
  return state_ && !state_->ended.is_set();
}

bool Thread::wait_for(std::chrono::milliseconds limit) const {
  return !state_ || state_->ended.wait_for(limit);
}

bool Thread::join_within(std::chrono::milliseconds limit) {
  if (!wait_for(limit)) {
    leave_to_end();
    return false;
  }
  join();
  return true;
}

void Thread::wait() const {
  if (state_) state_->ended.wait();
}

void Thread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace lumatrove::util
