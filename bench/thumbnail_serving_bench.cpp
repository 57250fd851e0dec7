// Thumbnails served per second: many clients fetching cached thumbnails through GET /thumbnail,
// beside `python3 -m http.server` serving the same JPEG files, in the same run, with /health as
// the floor every request of this server pays.
//
// Run: build/bench/thumbnail_serving_bench [CLIENTS=32] [SECONDS=10] [THUMBNAILS=2000]
// It lays out a catalog whose thumbnails are current (no orientation check runs), starts
// build/lumatrove serve on a free loopback port over it and requests one thumbnail per connection,
// as the page's grid does.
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
  std::printf(
      "%-26s %8zu thumbnails  %8.0f /s  %7.1f MB/s  median %6.2f ms  p99 %6.2f ms  "
      "failed %ld\n",
      name, r.latencies_ms.size(), static_cast<double>(r.latencies_ms.size()) / seconds,
      static_cast<double>(r.bytes) / seconds / 1e6, percentile(r.latencies_ms, 0.5),
      percentile(r.latencies_ms, 0.99), r.failed);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10.0;
  const int count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2000;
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
  char dir_template[] = "/tmp/lumatrove-thumbs-XXXXXX";
  const fs::path work = ::mkdtemp(dir_template);
  const fs::path db_path = work / "catalog.db";
  const std::vector<std::int64_t> ids = lumatrove::bench::lay_out_photos(db_path, count);
  std::vector<std::string> ours_targets;
  std::vector<std::string> peer_targets;
  for (const std::int64_t id : ids) {
    ours_targets.push_back("/thumbnail/" + std::to_string(id));
    peer_targets.push_back("/" + std::to_string(id) + ".jpg");
  }

  const std::uint16_t port = free_port();
  const pid_t server =
      spawn({exe.string(), "serve", "--port", std::to_string(port), "--db", db_path.string()},
            work / "server.log");
  LoadResult ours;
  LoadResult floor;
  const bool up = server > 0 && wait_until_answering(port, ours_targets.front());
  if (up) {
    ours = load(port, ours_targets, clients, seconds);
    // The frame's own cost per connection, for reading the thumbnail figure against.
    floor = load(port, {"/health"}, clients, seconds);
  }
  stop(server);
  if (!up) {
    std::fprintf(stderr, "the server did not start; see %s\n", (work / "server.log").c_str());
    return 1;
  }

  const std::uint16_t peer_port = free_port();
  const pid_t peer =
      spawn({"python3", "-m", "http.server", std::to_string(peer_port), "--bind", "127.0.0.1",
             "--directory", lumatrove::preview::catalog_preview_dir(db_path).string()},
            work / "peer.log");
  LoadResult theirs;
  const bool peer_up = peer > 0 && wait_until_answering(peer_port, peer_targets.front());
  if (peer_up) theirs = load(peer_port, peer_targets, clients, seconds);
  stop(peer);

  std::printf("%d thumbnails, %d clients for %.0f s each, one connection per thumbnail\n", count,
              clients, seconds);
  report("lumatrove /thumbnail", ours, seconds);
  report("lumatrove /health", floor, seconds);
  if (peer_up) {
    report("python3 -m http.server", theirs, seconds);
    if (!theirs.latencies_ms.empty()) {
      std::printf("lumatrove / peer: thumbnails per second %.2f, median latency %.2f\n",
                  static_cast<double>(ours.latencies_ms.size()) /
                      static_cast<double>(theirs.latencies_ms.size()),
                  percentile(ours.latencies_ms, 0.5) /
                      std::max(1e-9, percentile(theirs.latencies_ms, 0.5)));
    }
  } else {
    std::printf("python3 -m http.server could not be started: no peer figures\n");
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  curl_global_cleanup();
  return ours.failed == 0 ? 0 : 1;
}
