// The stop-signal watcher: one thread in sigwait, a subscriber list guarded by one mutex.
#include "lumatrove/util/signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/thread.h"

namespace lumatrove::util {

namespace {

// Never destroyed, as the watcher itself: its thread may log after static destruction began.
const logging::Logger& log() {
  static const logging::Logger* logger =
      new logging::Logger(logging::named_logger("lumatrove.util.signals"));
  return *logger;
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

class Watcher {
 public:
  static Watcher& instance() {
    // Never destroyed, so that subscriptions ending while the program exits still find it; its
    // thread is stopped and joined at exit.
    static Watcher* watcher = new Watcher;
    static const struct JoinAtExit {
      ~JoinAtExit() { watcher->stop_and_join(); }
    } join_at_exit;
    return *watcher;
  }

  void start() {
    std::call_once(started_, [this] {
      // The watcher must not take the signals asynchronously itself, whatever its creator's mask.
      block_stop_signals();
      util::Thread thread("signal-watcher", [this](std::stop_token stop) { run(stop); });
      std::lock_guard lock(thread_mu_);
      thread_ = std::move(thread);
    });
  }

  // Wakes the thread from sigwait with a stop signal addressed to it alone, which it then takes
  // for the stop request and not for a signal to hand on, and joins it. Later signals stay
  // pending (the program is ending).
  void stop_and_join() noexcept {
    util::Thread thread;
    {
      std::lock_guard lock(thread_mu_);
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    thread.request_stop();
    if (thread.id() != std::this_thread::get_id()) pthread_kill(thread.native_handle(), SIGTERM);
  }

  std::uint64_t add(std::function<void(int)> fn) {
    start();
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_id_;
    subscribers_.emplace_back(id, std::move(fn));
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(subscribers_, [id](const auto& s) { return s.first == id; });
  }

  std::size_t count() {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

 private:
  void run(const std::stop_token& stop) {
    const sigset_t set = stop_signal_set();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stop.stop_requested()) return;
      std::unique_lock lock(mu_);
      if (!subscribers_.empty()) {
        // Held during the calls, so that a subscription ended meanwhile is never called after.
        for (const auto& [id, fn] : subscribers_) {
          try {
            fn(sig);
          } catch (...) {
            // A subscriber's failure must not end the watcher, or later signals would be lost.
            log_swallowed_failure(log(), "stop-signal subscriber",
                                  "the other subscribers still run");
          }
        }
        continue;
      }
      lock.unlock();
      act_without_subscribers(sig);
    }
  }

  static void act_without_subscribers(int sig) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    if (current.sa_handler == SIG_IGN) return;
    if (current.sa_handler != SIG_DFL) {
      if (current.sa_flags & SA_SIGINFO) return;  // no siginfo to hand over here
      current.sa_handler(sig);
      return;
    }
    // Nobody asked to stop cooperatively: end the process the way the signal would.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
  }

  std::once_flag started_;
  std::mutex thread_mu_;
  util::Thread thread_;  // guarded by thread_mu_
  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void(int)>>> subscribers_;
};

}  // namespace

void block_stop_signals() noexcept {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_signal_watcher() noexcept {
  try {
    Watcher::instance().start();
  } catch (...) {
    // Without a thread the signals stay pending; nothing else can be done here.
    log_swallowed_failure(log(), "stop-signal watcher start", "stop signals stay pending");
  }
}

std::size_t stop_signal_subscriptions() noexcept {
  return Watcher::instance().count();
}

SignalSubscription::SignalSubscription(std::function<void(int)> on_signal)
    : id_(Watcher::instance().add(std::move(on_signal))) {}

SignalSubscription::~SignalSubscription() {
  cancel();
}

void SignalSubscription::cancel() noexcept {
  if (id_ == 0) return;
  Watcher::instance().remove(id_);
  id_ = 0;
}

}  // namespace lumatrove::util
