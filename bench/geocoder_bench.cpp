// Benchmark of the offline geocoder over the real gazetteer: first load, uncached and cached
// lookups.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "lumatrove/location/geocoder.h"
#include "lumatrove/util/json.h"

using namespace lumatrove::location;
using Clock = std::chrono::steady_clock;

namespace {

// The double count keeps fractions of a microsecond, which an integer duration would truncate.
double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  const fs::path path = default_gazetteer_path();
  Geocoder geo(path);
  if (!geo.is_available()) {
    std::printf("geocoder_bench: no gazetteer at %s (run scripts/setup and rebuild)\n",
                path.c_str());
    // A missing gazetteer ends the run with 0, so a machine without the data doesn't count as a
    // failure.
    return 0;
  }

  // The clock starts after construction and the availability check, so their cost stays out of the
  // first-query figure.
  auto start = Clock::now();
  const auto first = geo.reverse_geocode_place(48.85837, 2.29448);
  const double first_us = micros_since(start);
  std::printf("first query (loads %zu settlements): %.1f ms -> %s\n", geo.settlement_count(),
              first_us / 1000.0, first ? (*first)["display_name"].get<std::string>().c_str() : "-");

  // Distinct cells spread over the inhabited latitudes, so every lookup reaches the k-d tree.
  constexpr int kN = 20000;
  // The fixed seed repeats the same positions on each run, which keeps figures comparable.
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> lat(-55.0, 70.0), lon(-180.0, 180.0);
  std::vector<std::pair<double, double>> points;
  points.reserve(kN);
  for (int i = 0; i < kN; ++i) points.emplace_back(lat(rng), lon(rng));

  geo.clear_cache();
  start = Clock::now();
  int answered = 0;
  for (const auto& [la, lo] : points) answered += geo.reverse_geocode_place(la, lo) ? 1 : 0;
  const double uncached_us = micros_since(start);
  // Read before the cached passes, so that their lookups can't add to the count printed for the
  // uncached one.
  const auto queries = geo.query_count();

  start = Clock::now();
  // Repeats the same points with no clearing in between; this pass and the text pass below rely on
  // the entries already cached.
  for (const auto& [la, lo] : points) answered += geo.reverse_geocode_place(la, lo) ? 1 : 0;
  const double cached_us = micros_since(start);

  start = Clock::now();
  for (const auto& [la, lo] : points) answered += geo.reverse_geocode(la, lo) ? 1 : 0;
  const double text_us = micros_since(start);

  // One is taken off for the first lookup above; 40,000 us over the 20,000 positions would print
  // as 2.00 us each.
  std::printf("uncached place lookup: %.2f us each (%llu gazetteer queries for %d positions)\n",
              uncached_us / kN, static_cast<unsigned long long>(queries - 1), kN);
  std::printf("cached place lookup:   %.2f us each\n", cached_us / kN);
  std::printf("cached text lookup:    %.2f us each\n", text_us / kN);
  // The three passes share one counter, so the full score is 60,000; the first lookup isn't in it.
  std::printf("answered: %d of %d\n", answered, 3 * kN);
  return 0;
}
