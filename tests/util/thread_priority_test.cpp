// Background work lowers its own thread's priority, and what it starts inherits it.
#include "lumatrove/util/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace lumatrove::util {
namespace {

int own_niceness() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

TEST(ThreadPriorityTest, RaisesTheCallersNicenessOnlyAndNeverLowersIt) {
  const int caller_before = own_niceness();
  int lowered = 0, inherited = 0, kept = 0;
  std::thread([&] {
    lower_current_thread_priority();
    lowered = own_niceness();
    std::thread([&] { inherited = own_niceness(); }).join();
    lower_current_thread_priority(kBackgroundNiceness - 5);  // asks for less: nothing changes
    kept = own_niceness();
  }).join();
  EXPECT_EQ(lowered, std::max(caller_before, kBackgroundNiceness));
  EXPECT_EQ(inherited, lowered);
  EXPECT_EQ(kept, lowered);
  EXPECT_EQ(own_niceness(), caller_before);  // the thread that started it is untouched
}

}  // namespace
}  // namespace lumatrove::util
