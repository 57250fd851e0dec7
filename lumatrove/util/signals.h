// Process-wide handling of the stop signals (SIGINT, SIGTERM): blocked everywhere, waited for by
// one watcher thread and handed to whoever subscribed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace lumatrove::util {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the mask.
// Call it in main before any thread starts (libraries start their own pools), then start the
// watcher. Never throws.
void block_stop_signals() noexcept;

// Starts the one watcher thread (sigwait on SIGINT and SIGTERM) unless it runs already. A signal
// with subscribers goes to each of them, in subscription order, on the watcher thread; one without
// subscribers gets the signal's current disposition: the default ends the process as the signal
// would, a handler is called, an ignored signal is dropped. Thread-safe; never throws.
void start_signal_watcher() noexcept;

// While alive, `on_signal(signal number)` is called on the watcher thread for each stop signal.
// Destruction waits for a call in progress and guarantees that no call follows, so the callback
// may capture objects that die right after the subscription. Starts the watcher when needed.
// Thread-safe; the callback must not subscribe or unsubscribe.
class SignalSubscription {
 public:
  explicit SignalSubscription(std::function<void(int)> on_signal);
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // Ends the subscription now (the destructor's guarantee); later calls do nothing.
  void cancel() noexcept;

 private:
  std::uint64_t id_ = 0;
};

// The subscriptions alive now (a test seam: a program watches for stop signals once its
// subscription exists). Thread-safe.
std::size_t stop_signal_subscriptions() noexcept;

}  // namespace lumatrove::util
