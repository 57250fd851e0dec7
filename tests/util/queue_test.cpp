#include "lumatrove/util/queue.h"

#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumatrove::util
