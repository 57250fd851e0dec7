// A bounded wait for what another thread or process brings about and tells nobody of: a row
// written, a file made, a process gone, connections closed.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace lumatrove::testing {

// Checks `done` until it holds or `limit` has passed, first after 1 ms and then at intervals
// growing to 20 ms; answers whether it held.
template <class Condition>
bool wait_until(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace lumatrove::testing
