// Load on the local web server: many clients polling /health and /status while a scan runs,
// beside the same load on `python3 -m http.server` serving one static file, in the same run.
//
// Run: build/bench/server_load_bench [CLIENTS=200] [SECONDS=10] [FILES=20000]
// It starts build/lumatrove serve on a free loopback port over a temporary catalog, starts a scan
// of a generated tree and measures every request (one connection each, as the page makes them).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

#include "bench/http_load.h"
#include "bench/timing.h"
#include "lumatrove/util/json.h"

namespace {

namespace fs = std::filesystem;

using lumatrove::bench::free_port;
using lumatrove::bench::load;
using lumatrove::bench::LoadResult;
using lumatrove::bench::percentile;
using lumatrove::bench::Reply;
using lumatrove::bench::request;
using lumatrove::bench::spawn;
using lumatrove::bench::stop;
using lumatrove::bench::wait_until_answering;

void report(const char* name, const LoadResult& r, double seconds) {
  std::printf("%-28s %8zu requests  %8.0f req/s  median %7.2f ms  p99 %7.2f ms  failed %ld\n", name,
              r.latencies_ms.size(), static_cast<double>(r.latencies_ms.size()) / seconds,
              percentile(r.latencies_ms, 0.5), percentile(r.latencies_ms, 0.99), r.failed);
}

std::string scan_state(std::uint16_t port) {
  const Reply reply = request(port, "/status");
  try {
    const auto doc = lumatrove::util::parse_json(reply.body);
    return doc.value("state", std::string("?"));
  } catch (...) {
    return "?";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10.0;
  const int files = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20000;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const fs::path exe = fs::canonical(fs::path(argv[0])).parent_path().parent_path() / "lumatrove";
  if (!fs::exists(exe)) {
    std::fprintf(stderr, "lumatrove executable not found at %s\n", exe.c_str());
    return 1;
  }
  char dir_template[] = "/tmp/lumatrove-load-XXXXXX";
  const fs::path work = ::mkdtemp(dir_template);
  const fs::path tree = work / "archive";
  for (int i = 0; i < files; ++i) {
    const fs::path folder = tree / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("note-" + std::to_string(i) + ".txt"))
        << "note " << i << " about the archive load benchmark\n";
  }

  const std::uint16_t port = free_port();
  const pid_t server = spawn({exe.string(), "serve", "--port", std::to_string(port), "--db",
                              (work / "catalog.db").string()},
                             work / "server.log");
  if (server <= 0 || !wait_until_answering(port, "/health")) {
    std::fprintf(stderr, "the server did not start; see %s\n", (work / "server.log").c_str());
    stop(server);
    return 1;
  }
  const Reply started = request(port, "/scan", lumatrove::Json{{"path", tree.string()}}.dump());
  std::printf("scan of %d files: POST /scan answered %ld; state %s\n", files, started.status,
              scan_state(port).c_str());
  const LoadResult ours = load(port, {"/health", "/status"}, clients, seconds);
  const std::string state_after = scan_state(port);
  stop(server);

  const fs::path static_dir = work / "static";
  fs::create_directories(static_dir);
  std::ofstream(static_dir / "status.json") << std::string(600, 'x');
  const std::uint16_t peer_port = free_port();
  const pid_t peer = spawn({"python3", "-m", "http.server", std::to_string(peer_port), "--bind",
                            "127.0.0.1", "--directory", static_dir.string()},
                           work / "peer.log");
  LoadResult theirs;
  const bool peer_up = peer > 0 && wait_until_answering(peer_port, "/status.json");
  if (peer_up) theirs = load(peer_port, {"/status.json"}, clients, seconds);
  stop(peer);

  std::printf("%d clients for %.0f s each; state after the load: %s\n", clients, seconds,
              state_after.c_str());
  report("lumatrove /health+/status", ours, seconds);
  if (peer_up) {
    report("python3 -m http.server", theirs, seconds);
    const double peer_p50 = percentile(theirs.latencies_ms, 0.5);
    const double peer_p99 = percentile(theirs.latencies_ms, 0.99);
    if (peer_p50 > 0 && peer_p99 > 0 && !theirs.latencies_ms.empty()) {
      std::printf("lumatrove / peer: median latency %.2f, p99 latency %.2f, requests %.2f\n",
                  percentile(ours.latencies_ms, 0.5) / peer_p50,
                  percentile(ours.latencies_ms, 0.99) / peer_p99,
                  static_cast<double>(ours.latencies_ms.size()) /
                      static_cast<double>(theirs.latencies_ms.size()));
    }
  } else {
    std::printf("python3 -m http.server could not be started: no peer figures\n");
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  curl_global_cleanup();
  return ours.failed == 0 ? 0 : 1;
}
