// Wall-clock helpers the benchmarks share.
#pragma once

#include <algorithm>
#include <chrono>

namespace lumatrove::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest of `rounds` runs, so one slow round on a busy machine does not decide the figure.
template <typename F>
double best_of(int rounds, F&& run) {
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace lumatrove::bench
