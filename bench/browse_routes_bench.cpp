// Browse and overview routes benchmark: the median answer time over HTTP of the overview, the
// breakdown, the facet lists, a page of a bucket and the duplicate workspace on a large catalog,
// served by an in-process server on a free loopback port. The aim is under 50 ms each.
//
// Usage: browse_routes_bench [--files N] [--runs N]
#include <curl/curl.h>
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

#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/server/server.h"

namespace db = lumatrove::db;
namespace fs = std::filesystem;
namespace server = lumatrove::server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double AIM_MS = 50.0;

// `count` files over 500 folders and 4 drives: a mix of handlers, a quarter in duplicate pairs, a
// tenth with camera and place metadata.
void build_catalog(db::Connection& conn, std::int64_t count) {
  std::vector<std::int64_t> drives, scans;
  for (int d = 0; d < 4; ++d) {
    const std::string root = "/bench/drive" + std::to_string(d);
    drives.push_back(db::get_or_create_drive(conn, root));
    scans.push_back(db::create_scan(conn, drives.back(), root));
  }
  static const char* handlers[] = {"photo",    "photo",   "video",  "audio",
                                   "document", "archive", "generic"};
  static const char* exts[] = {".jpg", ".png", ".mp4", ".mp3", ".pdf", ".zip", ".bin"};
  static const char* mimes[] = {"image/jpeg",
                                "image/png",
                                "video/mp4",
                                "audio/mpeg",
                                "application/pdf",
                                "application/zip",
                                "application/octet-stream"};
  std::vector<db::Params> files;
  files.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const auto k = static_cast<std::size_t>(i % 7);
    const auto d = static_cast<std::size_t>(i % 4);
    const std::string name = "file_" + std::to_string(i) + exts[k];
    files.push_back(
        {i + 1, drives[d], scans[d],
         "/bench/drive" + std::to_string(d) + "/folder" + std::to_string(i % 500) + "/" + name,
         name, exts[k], 1000 + (i / 2) % 5000, 1300000000 + i * 1500, handlers[k], mimes[k],
         i % 8 < 2 ? lumatrove::Json("d" + std::to_string(i / 2)) : lumatrove::Json(nullptr)});
  }
  conn.execute_many(
      "INSERT INTO files (id, drive_id, scan_id, path, filename, extension, size_bytes,"
      " modified_at, handler, mime_type, blake3, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
      " 'extracted')",
      files);
  conn.execute(
      "INSERT INTO duplicate_groups (blake3, member_count, total_size_bytes, created_at,"
      " updated_at) SELECT blake3, COUNT(*), SUM(size_bytes), 0, 0 FROM files"
      " WHERE blake3 IS NOT NULL GROUP BY blake3");
  conn.execute(
      "UPDATE files SET duplicate_group_id = (SELECT g.id FROM duplicate_groups g"
      " WHERE g.blake3 = files.blake3) WHERE blake3 IS NOT NULL");
  conn.execute(
      "INSERT INTO file_metadata (file_id, camera_make, camera_model, gps_location)"
      " SELECT id, 'Canon', 'EOS ' || (id % 20), 'Place ' || (id % 50) FROM files"
      " WHERE id % 10 = 0");
  conn.commit();
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// One GET; the status, or 0 without an answer.
long fetch(std::uint16_t port, const std::string& target) {
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  curl_easy_cleanup(curl);
  return status;
}

double median_ms(int runs, std::uint16_t port, const std::string& target, long& status) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    status = fetch(port, target);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t files = 200000;
  int runs = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--files") files = std::max<std::int64_t>(1, std::atoll(argv[i + 1]));
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path dir =
      fs::temp_directory_path() / ("lumatrove-browse-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path catalog = dir / "catalog.db";
  {
    const auto start = Clock::now();
    db::Connection conn = db::open_db(catalog);
    db::apply_schema(conn);
    build_catalog(conn, files);
    std::printf("catalog of %lld files built in %.1f s\n", static_cast<long long>(files),
                std::chrono::duration<double>(Clock::now() - start).count());
  }

  server::ServeOptions options;
  options.db_path = catalog.string();
  options.port = 0;
  options.safe_mode = true;  // no presence sweep competing with the requests
  server::ServeSeams seams;
  std::ostringstream console;
  seams.out = &console;
  seams.configure_logging = false;
  seams.stop_on_signals = false;
  std::promise<std::pair<server::LumatroveServer*, std::uint16_t>> listening;
  seams.on_listening = [&listening](server::LumatroveServer& srv, std::uint16_t port) {
    listening.set_value({&srv, port});
  };
  std::thread serving([&] { server::serve(options, seams); });
  const auto [srv, port] = listening.get_future().get();

  const std::vector<std::string> targets = {
      "/overview",
      "/overview/breakdown?kind=other",
      "/browse/facets?dimension=type",
      "/browse/facets?dimension=year",
      "/browse/facets?dimension=month",
      "/browse/facets?dimension=camera",
      "/browse/facets?dimension=location",
      "/browse/facets?dimension=repository",
      "/browse/facets?dimension=folder",
      "/browse/files?dimension=type&value=image",
      "/browse/files?dimension=year&value=2012&offset=1000",
      "/browse/files?dimension=folder&value=/bench/drive1/folder7",
      "/browse/files?dimension=type&value=other&media=images",
      "/duplicates?sort=smart",
      "/duplicates",
  };
  int over = 0;
  std::printf("%-58s %10s  %s\n", "route", "median ms", "status");
  for (const std::string& target : targets) {
    long status = 0;
    fetch(port, target);  // warm the page cache and the duplicate workspace
    const double ms = median_ms(runs, port, target, status);
    if (ms > AIM_MS) ++over;
    std::printf("%-58s %10.2f  %ld%s\n", target.c_str(), ms, status,
                ms > AIM_MS ? "  (above the 50 ms aim)" : "");
  }
  std::printf("%d of %zu routes above %.0f ms\n", over, targets.size(), AIM_MS);

  if (const auto stop = srv->stop_serving_function()) stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  curl_global_cleanup();
  return 0;
}
