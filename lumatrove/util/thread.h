// The one kind of thread: named, stoppable, always joined by its owner.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "lumatrove/util/queue.h"
#include "lumatrove/util/thread_name.h"

namespace lumatrove::util {

// A named thread that runs its body with a stop token. Destruction (and move assignment over a
// running thread) requests stop and joins; a body must therefore return soon after its token is
// stopped, or after whatever wakes it from a wait. It is never detached: a Thread destroyed on
// its own thread (its body dropped the last owner of whatever held it) is handed over to be
// joined by the next Thread started, once it has ended.
class Thread {
 public:
  Thread() noexcept = default;
  // Starts `body(std::stop_token)` on a new thread whose operating-system name is
  // os_thread_name(name). The body must not throw; it may be move-only. Throws std::system_error
  // when no thread can be started.
  template <typename Body>
  Thread(std::string name, Body&& body) : state_(make_state(std::move(name))) {
    thread_ = std::jthread([state = state_, body = std::forward<Body>(body)](
                               std::stop_token stop) mutable {
      set_current_thread_name(state->name);
      body(std::move(stop));
      state->ended.set();
    });
  }
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  const std::string& name() const;
  // True while a started thread has not been joined.
  bool joinable() const noexcept { return thread_.joinable(); }
  std::thread::id id() const noexcept { return thread_.get_id(); }
  // For the system calls that address a thread (pthread_kill); only while joinable.
  std::jthread::native_handle_type native_handle() { return thread_.native_handle(); }
  std::stop_token stop_token() const noexcept { return thread_.get_stop_token(); }
  void request_stop() noexcept { thread_.request_stop(); }

  // True from the start until the body has returned.
  bool alive() const noexcept;
  // Waits at most `limit` for the body to return; answers whether it has (true for a Thread
  // never started).
  bool wait_for(std::chrono::milliseconds limit) const;
  // Waits at most `limit` for the body to return, then joins it and answers true, or leaves it to
  // end by itself (leave_to_end) and answers false.
  bool join_within(std::chrono::milliseconds limit);
  // Waits for the body to return without joining.
  void wait() const;
  // Waits for the end and joins. Throws std::system_error on the thread itself.
  void join();
  // Leaves a thread whose body has not returned (one stuck in a call it cannot be woken from) to
  // end by itself: the next Thread started joins it once it has ended, and nothing waits for it.
  // Its body must keep alive whatever it uses. Nothing happens to a thread not started.
  void leave_to_end() noexcept;

 private:
  struct State {
    std::string name;
    Signal ended;
  };
  // Joins the threads handed over that have ended, then makes a new thread's state.
  static std::shared_ptr<State> make_state(std::string name);
  void release() noexcept;
  void hand_over() noexcept;

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace lumatrove::util
