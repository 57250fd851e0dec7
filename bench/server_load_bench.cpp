// Load on the local web server: many clients on the page's mix of routes (/health, /status,
// /search, /unified-search, /thumbnail), first idle and then while a scan runs, beside the same
// load on `python3 -m http.server` serving a folder of like answers, in the same run. Besides the
// latencies it watches the server process: open descriptors (and those on the catalog) and
// resident memory at the start, at the peak of each load and a few seconds after it.
//
// Run: build/bench/server_load_bench [CLIENTS=200] [SECONDS=10] [FILES=20000]
// It lays out a catalog with photos whose thumbnails exist, starts build/lumatrove serve on a free
// loopback port over it, scans a small tree of notes (so that searches find something), loads it
// idle, then starts a scan of FILES more notes and loads it again. Every request has a connection
// of its own, as the page makes them.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "bench/http_load.h"
#include "bench/photo_catalog.h"
#include "bench/timing.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/preview/preview_dir.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/preview/repair.h"
#include "lumatrove/util/json.h"

namespace {

namespace fs = std::filesystem;

using lumatrove::bench::free_port;
using lumatrove::bench::load_mix;
using lumatrove::bench::LoadResult;
using lumatrove::bench::percentile;
using lumatrove::bench::Reply;
using lumatrove::bench::request;
using lumatrove::bench::Route;
using lumatrove::bench::spawn;
using lumatrove::bench::stop;
using lumatrove::bench::wait_until_answering;

// What the process holds at one moment.
struct Usage {
  long descriptors = 0;
  long catalog_descriptors = 0;  // on the catalog file, its journal and shared memory
  long rss_kb = 0;
};

Usage usage_of(pid_t pid, const std::string& catalog) {
  Usage usage;
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    ++usage.descriptors;
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.string().starts_with(catalog)) ++usage.catalog_descriptors;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) usage.rss_kb = std::atol(line.c_str() + 6);
  }
  return usage;
}

// The peak of each figure while a load runs, sampled every 50 ms.
class PeakWatch {
 public:
  PeakWatch(pid_t pid, std::string catalog) : pid_(pid), catalog_(std::move(catalog)) {
    thread_ = std::thread([this] {
      while (!done_) {
        const Usage now = usage_of(pid_, catalog_);
        peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
        peak_.catalog_descriptors = std::max(peak_.catalog_descriptors, now.catalog_descriptors);
        peak_.rss_kb = std::max(peak_.rss_kb, now.rss_kb);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  Usage finish() {
    done_ = true;
    thread_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::string catalog_;
  std::atomic<bool> done_{false};
  Usage peak_;
  std::thread thread_;
};

void print_usage(const char* when, const Usage& u) {
  std::printf("  %-22s descriptors %5ld (catalog %4ld)  RSS %7.1f MB\n", when, u.descriptors,
              u.catalog_descriptors, static_cast<double>(u.rss_kb) / 1024.0);
}

void write_notes(const fs::path& tree, int count, int first) {
  for (int i = 0; i < count; ++i) {
    const fs::path folder = tree / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("note-" + std::to_string(first + i) + ".txt"))
        << "note " << first + i << " about the archive load benchmark\n";
  }
}

std::string scan_state(std::uint16_t port) {
  const Reply reply = request(port, "/status");
  try {
    return lumatrove::util::parse_json(reply.body).value("state", std::string("?"));
  } catch (...) {
    return "?";
  }
}

bool wait_for_scan_end(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string state = scan_state(port);
    if (state != "running" && state != "?") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

struct Phase {
  std::string name;
  std::vector<LoadResult> results;
  Usage before, peak, after;
  std::string state_after;
};

// One load of the mix on the server, watched from a little before to a few seconds after.
Phase run_phase(const std::string& name, pid_t pid, const std::string& catalog,
                std::uint16_t port, const std::vector<Route>& routes, int clients,
                double seconds) {
  Phase phase;
  phase.name = name;
  phase.before = usage_of(pid, catalog);
  PeakWatch watch(pid, catalog);
  phase.results = load_mix(port, routes, clients, seconds);
  phase.peak = watch.finish();
  phase.state_after = scan_state(port);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  phase.after = usage_of(pid, catalog);
  return phase;
}

void print_phase(const Phase& phase, const std::vector<Route>& routes,
                 const std::vector<LoadResult>* peer, double seconds) {
  std::printf("%s (state after the load: %s)\n", phase.name.c_str(), phase.state_after.c_str());
  for (std::size_t r = 0; r < routes.size(); ++r) {
    const LoadResult& res = phase.results[r];
    std::printf("  %-16s %7zu requests %7.0f req/s  median %8.2f ms  p99 %8.2f ms  failed %ld",
                routes[r].name.c_str(), res.latencies_ms.size(),
                static_cast<double>(res.latencies_ms.size()) / seconds,
                percentile(res.latencies_ms, 0.5), percentile(res.latencies_ms, 0.99),
                res.failed);
    if (peer && !(*peer)[r].latencies_ms.empty()) {
      std::printf("  median / python %6.2f",
                  percentile(res.latencies_ms, 0.5) /
                      std::max(1e-9, percentile((*peer)[r].latencies_ms, 0.5)));
    }
    std::printf("\n");
  }
  print_usage("before the load", phase.before);
  print_usage("peak during the load", phase.peak);
  print_usage("5 s after the load", phase.after);
}

long failures(const Phase& phase) {
  long failed = 0;
  for (const auto& r : phase.results) failed += r.failed;
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10.0;
  const int files = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!lumatrove::imaging::ensure_image_library()) {
    std::fprintf(stderr, "the image library could not be started\n");
    return 1;
  }
  const fs::path exe = fs::canonical(fs::path(argv[0])).parent_path().parent_path() / "lumatrove";
  if (!fs::exists(exe)) {
    std::fprintf(stderr, "lumatrove executable not found at %s\n", exe.c_str());
    return 1;
  }
  char dir_template[] = "/tmp/lumatrove-load-XXXXXX";
  const fs::path work = ::mkdtemp(dir_template);
  const fs::path catalog = work / "catalog.db";
  const std::vector<std::int64_t> photos = lumatrove::bench::lay_out_photos(catalog, 300);
  write_notes(work / "notes", 2000, 0);
  write_notes(work / "archive", files, 1000000);

  std::vector<Route> routes = {{"/health", {"/health"}},
                               {"/status", {"/status"}},
                               // Searches: first answers (distinct requests), then the
                               // answers the server keeps for repeated ones.
                               {"/search first", {"/search?q=note", "/search?q=archive+benchmark"},
                                true},
                               {"/unified first",
                                {"/unified-search?q=note+archive", "/unified-search?q=benchmark"},
                                true},
                               {"/search kept", {"/search?q=note", "/search?q=archive+benchmark"}},
                               {"/unified kept",
                                {"/unified-search?q=note+archive", "/unified-search?q=benchmark"}},
                               {"/thumbnail", {}}};
  for (const std::int64_t id : photos) routes.back().targets.push_back("/thumbnail/" + std::to_string(id));

  const std::uint16_t port = free_port();
  const pid_t server =
      spawn({exe.string(), "serve", "--port", std::to_string(port), "--db", catalog.string()},
            work / "server.log");
  if (server <= 0 || !wait_until_answering(port, "/health")) {
    std::fprintf(stderr, "the server did not start; see %s\n", (work / "server.log").c_str());
    stop(server);
    return 1;
  }
  // Searches then find the notes; the catalog is idle again once this scan has ended.
  request(port, "/scan", lumatrove::Json{{"path", (work / "notes").string()}}.dump());
  wait_for_scan_end(port);
  const Usage started = usage_of(server, catalog.string());
  // The peer serves the same answers as files.
  const fs::path static_dir = work / "static";
  fs::create_directories(static_dir / "thumbnail");
  std::ofstream(static_dir / "health") << request(port, "/health").body;
  std::ofstream(static_dir / "status") << request(port, "/status").body;
  std::ofstream(static_dir / "search") << request(port, "/search?q=note").body;
  std::ofstream(static_dir / "unified-search") << request(port, "/unified-search?q=note").body;
  for (const std::int64_t id : photos) {
    fs::copy_file(lumatrove::preview::catalog_preview_dir(catalog) / (std::to_string(id) + ".jpg"),
                  static_dir / "thumbnail" / std::to_string(id));
  }

  const Phase idle =
      run_phase("idle", server, catalog.string(), port, routes, clients, seconds);
  const Reply scan = request(port, "/scan", lumatrove::Json{{"path", (work / "archive").string()}}.dump());
  const Phase scanning = run_phase("during a scan of " + std::to_string(files) + " notes (POST /scan " +
                                       std::to_string(scan.status) + ")",
                                   server, catalog.string(), port, routes, clients, seconds);
  stop(server);

  std::vector<Route> peer_routes;
  for (const Route& r : routes) {
    Route peer_route{r.name, {}};
    for (const std::string& target : r.targets) {
      peer_route.targets.push_back(target.substr(0, target.find('?')));
    }
    peer_routes.push_back(std::move(peer_route));
  }
  const std::uint16_t peer_port = free_port();
  const pid_t peer = spawn({"python3", "-m", "http.server", std::to_string(peer_port), "--bind",
                            "127.0.0.1", "--directory", static_dir.string()},
                           work / "peer.log");
  std::vector<LoadResult> theirs;
  const bool peer_up = peer > 0 && wait_until_answering(peer_port, "/health");
  if (peer_up) theirs = load_mix(peer_port, peer_routes, clients, seconds);
  stop(peer);

  std::printf("%d clients for %.0f s per load, one connection per request\n", clients, seconds);
  print_usage("server at the start", started);
  print_phase(idle, routes, peer_up ? &theirs : nullptr, seconds);
  print_phase(scanning, routes, peer_up ? &theirs : nullptr, seconds);
  if (peer_up) {
    std::printf("python3 -m http.server, same mix of files\n");
    for (std::size_t r = 0; r < peer_routes.size(); ++r) {
      std::printf("  %-16s %7zu requests  median %8.2f ms  p99 %8.2f ms  failed %ld\n",
                  peer_routes[r].name.c_str(), theirs[r].latencies_ms.size(),
                  percentile(theirs[r].latencies_ms, 0.5), percentile(theirs[r].latencies_ms, 0.99),
                  theirs[r].failed);
    }
  } else {
    std::printf("python3 -m http.server could not be started: no peer figures\n");
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  curl_global_cleanup();
  return failures(idle) + failures(scanning) == 0 ? 0 : 1;
}
