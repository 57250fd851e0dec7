// Tests of the stop-signal watcher: delivery to subscribers whatever thread the signal lands on,
// and no call after a subscription ends.
#include "lumatrove/util/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace lumatrove::util {
namespace {

TEST(SignalWatcherTest, SubscribersGetStopSignalsAndEndedOnesNever) {
  // A thread started before any subscription, as a library's pool would be; it must not take
  // the signal itself.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread bystander([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  });

  std::atomic<int> ended_calls{0};
  SignalSubscription ended([&ended_calls](int) { ++ended_calls; });
  ended.cancel();

  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::promise<int> got;
    std::atomic<bool> once{false};
    SignalSubscription live([&](int s) {
      if (!once.exchange(true)) got.set_value(s);
    });
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_EQ(got.get_future().get(), sig);
  }
  EXPECT_EQ(ended_calls.load(), 0);

  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  bystander.join();
}

}  // namespace
}  // namespace lumatrove::util
