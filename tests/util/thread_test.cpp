#include "lumatrove/util/thread.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "lumatrove/util/queue.h"
#include "lumatrove/util/thread_name.h"

namespace lumatrove::util {
namespace {

using namespace std::chrono_literals;

// Blocks until its token is stopped, as a worker waiting for work does.
void wait_for_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, stop, [] { return false; });
}

TEST(Thread, RunsNamedAndDestructionStopsAWaitingBodyAndJoins) {
  std::string seen_name;
  std::atomic<bool> returned{false};
  Signal started;
  {
    Thread thread("a-rather-long-thread-name", [&](std::stop_token stop) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen_name = name;
      started.set();
      wait_for_stop(stop);
      returned = true;
    });
    EXPECT_EQ(thread.name(), "a-rather-long-thread-name");
    started.wait();
    EXPECT_TRUE(thread.alive());
  }
  // Joined: the body's last write is visible without any further wait.
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(seen_name, os_thread_name("a-rather-long-thread-name"));
}

TEST(Thread, WaitForAnswersWhetherTheBodyReturnedWithinTheLimit) {
  Signal release;
  Thread thread("waiter", [&](std::stop_token) { release.wait(); });
  EXPECT_FALSE(thread.wait_for(20ms));
  EXPECT_TRUE(thread.alive());
  release.set();
  EXPECT_TRUE(thread.wait_for(10s));
  EXPECT_FALSE(thread.alive());
  thread.join();
  EXPECT_FALSE(thread.joinable());

  const Thread never_started;
  EXPECT_TRUE(never_started.wait_for(0ms));
  EXPECT_FALSE(never_started.alive());
}

TEST(Thread, MoveAssignmentStopsAndJoinsTheThreadItReplaces) {
  std::atomic<bool> first_returned{false};
  Thread thread("first", [&](std::stop_token stop) {
    wait_for_stop(stop);
    first_returned = true;
  });
  thread = Thread("second", [](std::stop_token) {});
  EXPECT_TRUE(first_returned.load());
  EXPECT_EQ(thread.name(), "second");
}

// An object whose own thread holds its last reference: dropping it there must neither join the
// thread on itself (which ends the program) nor lose the thread.
struct SelfOwned {
  Thread thread;
};

TEST(Thread, DroppedOnItsOwnThreadIsJoinedLaterInsteadOfOnItself) {
  auto owner = std::make_shared<SelfOwned>();
  std::weak_ptr<SelfOwned> watch = owner;
  Signal go;
  Signal dropped;
  std::shared_ptr<SelfOwned> handed = owner;
  owner->thread = Thread("self-owned", [&go, &dropped, held = std::move(handed)](
                                           std::stop_token) mutable {
    go.wait();
    held.reset();  // the last owner: ~Thread runs here, on this very thread
    dropped.set();
  });
  owner.reset();
  go.set();
  ASSERT_TRUE(dropped.wait_for(10s));
  EXPECT_TRUE(watch.expired());
  // Starting another thread joins the one handed over; the process goes on.
  Thread next("next", [](std::stop_token) {});
  next.join();
}

// A thread stuck past its owner's limit: left to end by itself, it holds up neither its owner's
// end nor the next thread, and still runs to its end.
TEST(Thread, LeftToEndItIsNeitherWaitedForNorCutShort) {
  auto release = std::make_shared<Signal>();
  auto finished = std::make_shared<Signal>();
  {
    Thread stuck("stuck", [release, finished](std::stop_token) {
      release->wait();  // deaf to the stop request, as a call that cannot be woken is
      finished->set();
    });
    EXPECT_FALSE(stuck.wait_for(20ms));
    stuck.leave_to_end();
    EXPECT_FALSE(stuck.joinable());
    // Going out of scope here waits for nothing.
  }
  EXPECT_FALSE(finished->is_set());
  release->set();
  ASSERT_TRUE(finished->wait_for(10s));
  Thread next("next", [](std::stop_token) {});  // joins the one left behind, now ended
  next.join();
  Thread never_started;
  never_started.leave_to_end();
  EXPECT_FALSE(never_started.joinable());
}

}  // namespace
}  // namespace lumatrove::util
