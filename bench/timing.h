// Wall-clock helpers the benchmarks share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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

// The median in milliseconds of `runs` runs after one run to warm up.
template <typename F>
double median_ms(int runs, F&& run) {
  run();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// One line for the closing table of `make bench` (scripts/run-bench gathers the lines that start
// with "figure" and a tab): what was measured, our figure, the peer it stands beside (another
// program, the plain form of the same work, or the aim itself) with its figure in the same unit,
// and ours over the peer's.
inline void figure(const std::string& what, double ours, const std::string& unit,
                   const std::string& peer, double theirs) {
  std::printf("figure\t%s\t%.4g %s\t%s\t%.4g %s\t%.2f\n", what.c_str(), ours, unit.c_str(),
              peer.c_str(), theirs, unit.c_str(), theirs != 0 ? ours / theirs : 0.0);
  std::fflush(stdout);
}

}  // namespace lumatrove::bench
