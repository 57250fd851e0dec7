// Browse and overview routes benchmark: the median and 95th-percentile answer times over HTTP of
// the overview, the breakdown, every facet list, a page of a bucket of every dimension, the
// timeline browse levels and the duplicate workspace on a large catalog, served by an in-process
// server on a free loopback port. The aim is a median under 50 ms each.
//
// Usage: browse_routes_bench [--files N] [--runs N] [--only TEXT] [--catalog PATH]
// (--only times just the routes whose target contains TEXT; --catalog keeps the catalog at PATH,
// building it only when the file is missing, so runs can share one catalog.)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_load.h"
#include "bench/in_process_server.h"
#include "bench/large_catalog.h"
#include "bench/timing.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/server/server.h"

namespace bench = lumatrove::bench;
namespace db = lumatrove::db;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kAimMs = 50.0;

// The median and 95th percentile of `runs` answers, in milliseconds, and the median processor
// time the process spent per answer (server and client), which a busy machine inflates less.
struct Timing {
  double median = 0;
  double p95 = 0;
  double cpu_median = 0;
  long status = 0;
};

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Timing time_route(int runs, std::uint16_t port, const std::string& target) {
  std::vector<double> times;
  std::vector<double> cpu;
  Timing timing;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const double cpu_start = process_cpu_ms();
    timing.status = bench::request(port, target).status;
    cpu.push_back(process_cpu_ms() - cpu_start);
    times.push_back(bench::seconds_since(start) * 1000.0);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  timing.median = bench::percentile(times, 0.5);
  timing.p95 = bench::percentile(times, 0.95);
  timing.cpu_median = bench::percentile(cpu, 0.5);
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  std::int64_t files = 200000;
  int runs = 21;
  std::string only;
  std::string kept;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--files") files = std::max<std::int64_t>(1, std::atoll(argv[i + 1]));
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--only") only = argv[i + 1];
    if (arg == "--catalog") kept = argv[i + 1];
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path dir =
      fs::temp_directory_path() / ("lumatrove-browse-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path catalog = kept.empty() ? dir / "catalog.db" : fs::path(kept);
  if (!fs::exists(catalog)) {
    const auto start = Clock::now();
    db::Connection conn = db::open_db(catalog);
    db::apply_schema(conn);
    bench::build_large_catalog(conn, files);
    std::printf("catalog of %lld files built in %.1f s\n", static_cast<long long>(files),
                bench::seconds_since(start));
  }

  lumatrove::bench::InProcessServer served(catalog);
  const std::uint16_t port = served.port();

  const std::vector<std::string> targets = {
      "/overview",
      "/overview/breakdown?kind=other",
      "/overview/breakdown?kind=unsupported",
      "/browse/facets?dimension=type",
      "/browse/facets?dimension=year",
      "/browse/facets?dimension=month",
      "/browse/facets?dimension=camera",
      "/browse/facets?dimension=location",
      "/browse/facets?dimension=repository",
      "/browse/facets?dimension=folder",
      "/browse/files?dimension=repository&value=2",
      "/browse/files?dimension=repository&value=2&offset=20000",
      "/browse/files?dimension=type&value=image",
      "/browse/files?dimension=type&value=image&repository_id=3",
      "/browse/files?dimension=year&value=2012&offset=1000",
      "/browse/files?dimension=month&value=2015-06",
      "/browse/files?dimension=camera&value=Canon%20EOS%2010",
      "/browse/files?dimension=location&value=Place%2010",
      "/browse/files?dimension=folder&value=/bench/drive1/folder9",
      "/browse/files?dimension=folder&value=/bench/drive1&scope=tree",
      "/browse/files?dimension=type&value=other&media=images",
      "/browse/files?dimension=repository&value=1&media=videos",
      "/browse/timeline",
      "/browse/timeline/2015",
      "/browse/timeline/2015/6",
      "/browse/timeline/2015/6/10",
      "/duplicates?sort=smart",
      "/duplicates",
  };
  int over = 0;
  std::printf("%-60s %10s %10s %10s  %s\n", "route", "median ms", "p95 ms", "cpu ms", "status");
  for (const std::string& target : targets) {
    if (target.find(only) == std::string::npos) continue;
    bench::request(port, target);  // warm the page cache and the duplicate workspace
    const Timing t = time_route(runs, port, target);
    if (t.median > kAimMs) ++over;
    std::printf("%-60s %10.2f %10.2f %10.2f  %ld%s\n", target.c_str(), t.median, t.p95,
                t.cpu_median, t.status, t.median > kAimMs ? "  (above the 50 ms aim)" : "");
  }
  std::printf("%d of %zu routes above %.0f ms\n", over, targets.size(), kAimMs);

  served.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  curl_global_cleanup();
  return 0;
}
