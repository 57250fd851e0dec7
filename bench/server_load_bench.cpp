// Load on the local web server: many clients on the page's mix of routes (/health, /status,
// /search, /unified-search, /thumbnail), first idle, then while a first scan of new files runs and
// then while a forced re-extraction of the same files runs, beside the same load on
// `python3 -m http.server` serving a folder of like answers, in the same run. Besides the
// latencies it watches the server process: open descriptors (and those on the catalog) and
// resident memory at the start, at the peak of each load and a few seconds after it, and counts
// the catalog errors the server logged.
//
// Run: build/bench/server_load_bench [CLIENTS=200] [SECONDS=10] [FILES=20000]
// It lays out a catalog with photos whose thumbnails exist, starts build/lumatrove serve on a free
// loopback port over it, scans a small tree of notes (so that searches find something), loads the
// peer, loads the server idle, then starts a scan of FILES more notes and loads it again, and once
// that scan has ended and the server has closed its idle connections, starts a forced
// re-extraction of those notes and loads it a third time; then the same two kinds of scan by
// `lumatrove scan`, processes of their own beside the server that run one after another while
// it is loaded (first scans of shelves of FILES/10 other notes, then forced re-extractions of the
// first shelf), with the page polling /status from the first to the last. Every request has a
// connection of its own, as the page makes them. Each line is printed as soon as its figures are known.
#include <curl/curl.h>
#include <sys/wait.h>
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
  long failed = 0;
  double worst_p99 = 0;
  for (std::size_t r = 0; r < routes.size(); ++r) {
    const LoadResult& res = phase.results[r];
    failed += res.failed;
    worst_p99 = std::max(worst_p99, percentile(res.latencies_ms, 0.99));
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
  std::printf("  all routes: failed %ld, worst p99 %.2f ms\n", failed, worst_p99);
  print_usage("before the load", phase.before);
  print_usage("peak during the load", phase.peak);
  print_usage("5 s after the load", phase.after);
  std::fflush(stdout);
}

long failures(const Phase& phase) {
  long failed = 0;
  for (const auto& r : phase.results) failed += r.failed;
  return failed;
}

// Lines of the logs (the server's output, the log folder beside the catalog) that report a
// catalog read or write failing (SQLite's errors); the first few are printed.
long catalog_error_lines(const std::vector<fs::path>& logs) {
  long count = 0;
  std::string line;
  for (const fs::path& log : logs) {
    std::ifstream in(log);
    while (std::getline(in, line)) {
      if (line.find("SqliteError") != std::string::npos ||
          line.find("disk I/O error") != std::string::npos ||
          line.find("file is not a database") != std::string::npos ||
          line.find("malformed") != std::string::npos ||
          line.find("vtable constructor failed") != std::string::npos) {
        if (++count <= 5) std::printf("  %s\n", line.substr(0, 300).c_str());
      }
    }
  }
  return count;
}

// Starts a scan of `root` (a forced re-extraction when `force`) and loads the server while it
// runs.
Phase scan_phase(const std::string& what, const fs::path& root, bool force, pid_t pid,
                 const std::string& catalog, std::uint16_t port, const std::vector<Route>& routes,
                 int clients, double seconds) {
  lumatrove::Json body{{"path", root.string()}};
  if (force) body["force_reextract"] = true;
  const Reply scan = request(port, "/scan", body.dump());
  return run_phase(what + " (POST /scan " + std::to_string(scan.status) + ")", pid, catalog, port,
                   routes, clients, seconds);
}

// An open page between the loads: /status twice a second, so that the server keeps a catalog
// connection open from one scan to the next.
class PagePoller {
 public:
  explicit PagePoller(std::uint16_t port) {
    thread_ = std::thread([this, port] {
      while (!done_) {
        ++requests_;
        if (request(port, "/status").status != 200) ++failed_;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  void finish() {
    done_ = true;
    thread_.join();
    std::printf("page polling /status between the loads: %ld requests, failed %ld\n",
                requests_.load(), failed_.load());
  }
  long failed() const { return failed_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> requests_{0}, failed_{0};
  std::thread thread_;
};

// Runs `lumatrove scan` processes beside the server, one after another, for as long as the server
// is loaded: each a first scan of the next of `roots` (a forced re-extraction of roots[0] each
// time when `force`), each a process of its own that opens, writes and closes the catalog.
Phase command_line_scan_phase(const std::string& what, const fs::path& exe,
                              const std::vector<fs::path>& roots, bool force,
                              const fs::path& log_dir, pid_t pid, const std::string& catalog,
                              std::uint16_t port, const std::vector<Route>& routes, int clients,
                              double seconds) {
  std::atomic<bool> loaded{true};
  int runs = 0, failed_runs = 0;
  std::thread scans([&] {
    for (std::size_t next = 0; loaded; ++next) {
      if (!force && next == roots.size()) break;  // every root scanned once
      const fs::path& root = force ? roots[0] : roots[next];
      std::vector<std::string> args = {exe.string(), "scan", root.string(), "--db", catalog,
                                       "--quiet"};
      if (force) args.push_back("--force-reextract");
      const pid_t scan =
          spawn(args, log_dir / ("scan-" + std::string(force ? "forced-" : "first-") +
                                 std::to_string(next) + ".log"));
      int status = -1;
      if (scan > 0) ::waitpid(scan, &status, 0);
      ++runs;
      if (scan <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_runs;
    }
  });
  Phase phase = run_phase(what, pid, catalog, port, routes, clients, seconds);
  loaded = false;
  scans.join();
  phase.name += " (" + std::to_string(runs) + " runs of lumatrove scan, " +
                std::to_string(failed_runs) + " failed)";
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  // Every line reaches a pipe or a file as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  // Shelves of notes for the command line's scans, each a tenth of FILES.
  std::vector<fs::path> shelves;
  for (int i = 0; i < 8; ++i) {
    shelves.push_back(work / ("shelf-" + std::to_string(i)));
    write_notes(shelves.back(), std::max(1, files / 10), 2000000 + i * files);
  }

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
  for (const std::int64_t id : photos) {
    routes.back().targets.push_back("/thumbnail/" + std::to_string(id));
  }

  const std::uint16_t port = free_port();
  const fs::path server_log = work / "server.log";
  const pid_t server =
      spawn({exe.string(), "serve", "--port", std::to_string(port), "--db", catalog.string()},
            server_log);
  if (server <= 0 || !wait_until_answering(port, "/health")) {
    std::fprintf(stderr, "the server did not start; see %s\n", server_log.c_str());
    stop(server);
    return 1;
  }
  // Searches then find the notes; the catalog is idle again once this scan has ended.
  request(port, "/scan", lumatrove::Json{{"path", (work / "notes").string()}}.dump());
  wait_for_scan_end(port);
  const Usage started = usage_of(server, catalog.string());
  std::printf("%d clients for %.0f s per load, one connection per request\n", clients, seconds);
  print_usage("server at the start", started);

  // The peer serves the same answers as files, loaded while the server is idle.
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
  const std::vector<LoadResult>* peer_figures = peer_up ? &theirs : nullptr;
  // Each load starts once the server has closed the connections the last one left idle, so the
  // scans start while readers open afresh.
  std::this_thread::sleep_for(std::chrono::seconds(4));

  const Phase idle = run_phase("idle", server, catalog.string(), port, routes, clients, seconds);
  print_phase(idle, routes, peer_figures, seconds);
  const Phase first = scan_phase("during a first scan of " + std::to_string(files) + " notes",
                                 work / "archive", false, server, catalog.string(), port, routes,
                                 clients, seconds);
  print_phase(first, routes, peer_figures, seconds);
  wait_for_scan_end(port);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const Phase forced =
      scan_phase("during a forced re-extraction of the " + std::to_string(files) + " notes",
                 work / "archive", true, server, catalog.string(), port, routes, clients, seconds);
  print_phase(forced, routes, peer_figures, seconds);
  wait_for_scan_end(port);
  // The same two scans by the command line, a process of its own beside the server, while the
  // page stays open.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  PagePoller page(port);
  const Phase cli_first = command_line_scan_phase(
      "during first scans of shelves of " + std::to_string(std::max(1, files / 10)) +
          " other notes by the command line",
      exe, shelves, false, work, server, catalog.string(), port, routes, clients, seconds);
  print_phase(cli_first, routes, peer_figures, seconds);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const Phase cli_forced = command_line_scan_phase(
      "during forced re-extractions of the first shelf by the command line", exe, shelves, true,
      work, server, catalog.string(), port, routes, clients, seconds);
  print_phase(cli_forced, routes, peer_figures, seconds);
  page.finish();
  // SQLite keeps the descriptors of closed connections while any other connection of the process
  // is open on the catalog (the page's kept them); with the page gone, they go too.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  print_usage("5 s after the page", usage_of(server, catalog.string()));
  stop(server);
  std::printf("logs of the server and the scans:\n");
  std::vector<fs::path> logs = {server_log};
  std::error_code list_ec;
  for (fs::directory_iterator it(work / "logs", list_ec), end; !list_ec && it != end;
       it.increment(list_ec)) {
    logs.push_back(it->path());
  }
  const long error_lines = catalog_error_lines(logs);
  std::printf("  %ld lines report a catalog error\n", error_lines);

  std::error_code ec;
  fs::remove_all(work, ec);
  curl_global_cleanup();
  const long failed = failures(idle) + failures(first) + failures(forced) + failures(cli_first) +
                      failures(cli_forced) + page.failed();
  return failed == 0 ? 0 : 1;
}
