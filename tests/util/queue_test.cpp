/*
 * Checks a blocking queue and a flag that threads use to wait for each other. A BoundedQueue
 * refuses or holds back producers at its capacity and gives items out in the order they went in;
 * after close() it takes nothing more, and gets drain the rest before they return an empty value.
 * A Signal can be waited for both until it is set and until it is cleared. The threaded tests
 * either hold for any scheduling or first wait until the expected number of threads is blocked.
 */
#include "lumatrove/util/queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace lumatrove::util {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, RefusesPastCapacityAndKeepsOrder) {
  BoundedQueue<int> q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.try_put(a));
  EXPECT_TRUE(q.try_put(b));
  EXPECT_FALSE(q.try_put(c));
  EXPECT_FALSE(q.put_for(c, 10ms));
  EXPECT_EQ(c, 3);  // a refused item is left to the caller
  EXPECT_EQ(q.get(), 1);
  EXPECT_TRUE(q.try_put(c));
  EXPECT_EQ(q.get(), 2);
  EXPECT_EQ(q.get(), 3);
  EXPECT_FALSE(q.try_get().has_value());
}

TEST(BoundedQueue, BlockedProducerResumesWhenConsumerTakes) {
  BoundedQueue<int> q(1);
  q.put(1);
  // This put may start before or after the first get. With room for one item it cannot finish
  // until 1 is taken, so both orders give 1, then 2.
  std::thread producer([&] { q.put(2); });
  EXPECT_EQ(q.get(), 1);
  EXPECT_EQ(q.get(), 2);
  producer.join();
}

TEST(BoundedQueue, UnboundedWhenCapacityZero) {
  BoundedQueue<int> q(0);
  for (int i = 0; i < 10000; ++i) {
    int v = i;
    ASSERT_TRUE(q.try_put(v));
  }
  EXPECT_EQ(q.size(), 10000u);
}

TEST(BoundedQueue, CloseWakesEveryWaitingGetAndPut) {
  BoundedQueue<int> empty(1);
  std::vector<std::thread> takers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    // Adds 1 only when the get comes back without an item, so a total of 3 means that close()
    // ended every wait.
    takers.emplace_back([&] { ended += !empty.get().has_value(); });
  }
  BoundedQueue<int> full(1);
  full.put(1);
  std::thread putter([&] { EXPECT_FALSE(full.put(2)); });
  // Closed once every one of them waits.
  EXPECT_TRUE(testing::wait_until([&] { return empty.waiting() == 3 && full.waiting() == 1; }));
  empty.close();
  full.close();
  for (auto& t : takers) t.join();
  putter.join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(full.get(), 1) << "what was put before the close is still taken";
  EXPECT_FALSE(full.get().has_value());
}

TEST(BoundedQueue, ClosedQueueRefusesPutsAndDrainsBeforeReportingTheEnd) {
  BoundedQueue<int> q(0);
  q.put(1);
  q.put(2);
  q.close();
  q.close();  // twice is harmless
  int v = 3;
  EXPECT_FALSE(q.put(3));
  EXPECT_FALSE(q.try_put(v));
  EXPECT_FALSE(q.put_for(v, 1ms));
  // Neither refused call changed or consumed the variable, so the caller can still use the item.
  EXPECT_EQ(v, 3);
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.get_for(1s), 1);
  EXPECT_EQ(q.try_get(), 2);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.get_for(10s).has_value());
  EXPECT_FALSE(q.get().has_value());
  // Had the 10-second get waited out its time, this bound of 5 seconds would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a closed queue answers at once";
}

TEST(Signal, WaitReturnsOnceSet) {
  Signal s;
  EXPECT_FALSE(s.wait_for(1ms));
  std::thread t([&] { s.set(); });
  s.wait();
  t.join();
  EXPECT_TRUE(s.is_set());
  s.clear();
  EXPECT_FALSE(s.is_set());
}

TEST(Signal, ClearWakesAWaitForTheClear) {
  Signal s;
  s.set();
  // The result tells whether the flag is still set after the wait, so true here means that 1 ms
  // passed without a clear.
  EXPECT_TRUE(s.wait_cleared_for(1ms));
  std::thread t([&] { s.clear(); });
  const auto started = std::chrono::steady_clock::now();
  // Repeats while the flag is still set. If clear() did not wake the waiter, a wait begun before
  // it would last its full 10 seconds and break the 5-second bound.
  while (s.wait_cleared_for(10s)) {
  }
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace lumatrove::util
