// Timeline benchmark: the four browse levels (overview, a year, a month, a day), the date lookup,
// the event list cold and cached, and a rebuild of the stored timeline events, on large catalogs.
// Prints the median time of each at every size, and once the time an upgrade from schema 30 takes.
//
// Usage: timeline_bench [--sizes N,N,...] [--runs N] [--dir PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/large_catalog.h"
#include "bench/timing.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/event_queries.h"
#include "lumatrove/events/reconstruction.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/timeline/calendar.h"
#include "lumatrove/server/event_cache.h"
#include "lumatrove/timeline/explorer.h"
#include "lumatrove/timeline/timeline_store.h"

namespace db = lumatrove::db;
namespace tl = lumatrove::timeline;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void bench_size(const fs::path& dir, std::int64_t files, int runs) {
  const fs::path path = dir / ("timeline-" + std::to_string(files) + ".db");
  fs::remove(path);
  db::Connection conn = db::open_db(path);
  db::apply_schema(conn);
  const auto built = Clock::now();
  lumatrove::bench::build_large_catalog(conn, files);
  std::printf("catalog: %lld files laid out in %.1f s\n", static_cast<long long>(files),
              std::chrono::duration<double>(Clock::now() - built).count());
  {
    // What an upgrade from schema 30 costs once on a catalog this size: migration 31 fills the
    // per-month totals from the files and builds the index of files without a modified time.
    conn.execute("DROP INDEX idx_files_undated");
    conn.execute("DELETE FROM schema_version WHERE version > 30");
    conn.commit();
    const auto migrated = Clock::now();
    db::apply_schema(conn);
    std::printf("  migration from schema 30 to %d took %.2f s\n", db::newest_schema_version(),
                std::chrono::duration<double>(Clock::now() - migrated).count());
  }

  // A busy year, month and day from the middle of the catalog's span.
  const std::int64_t middle = lumatrove::bench::kLargeCatalogFirstModified +
                              files / 2 * lumatrove::bench::kLargeCatalogModifiedStep;
  const tl::CivilDate mid = tl::utc_date(middle);
  std::size_t sink = 0;
  const auto report = [&](const std::string& name, const std::function<void()>& body) {
    const double ms = lumatrove::bench::median_ms(runs, body);
    std::printf("  %-44s median %9.2f ms\n", name.c_str(), ms);
    lumatrove::bench::figure(name + ", " + std::to_string(files) + " files", ms, "ms", "aim", 100.0);
  };
  std::printf("%lld files, levels at %s:\n", static_cast<long long>(files),
              tl::iso_date(mid).c_str());
  report("overview (span + years)", [&] {
    sink += static_cast<std::size_t>(tl::timeline_span(conn).total_files);
    sink += tl::timeline_years(conn).size();
  });
  report("  of which the span", [&] {
    sink += static_cast<std::size_t>(tl::timeline_span(conn).total_files);
  });
  report("  of which the years", [&] { sink += tl::timeline_years(conn).size(); });
  report("year " + std::to_string(mid.year) + " (months + thumbnails)",
         [&] { sink += tl::timeline_months(conn, mid.year).size(); });
  report("month (days + thumbnails)",
         [&] { sink += tl::timeline_days(conn, mid.year, mid.month).size(); });
  report("day (first page of files)", [&] {
    sink += static_cast<std::size_t>(
        tl::timeline_day_files(conn, mid.year, mid.month, mid.day).returned);
  });
  report("date lookup: year", [&] {
    sink += tl::resolve_file_ids(conn, mid.year, std::nullopt, std::nullopt).size();
  });
  report("date lookup: month of every year", [&] {
    sink += tl::resolve_file_ids(conn, std::nullopt, mid.month, std::nullopt).size();
  });
  // Events: a cold reconstruction of the list, and the cached path of the server's cache while
  // the catalog is unchanged (its file stamp, then the list taken from the stored events).
  lumatrove::events::EventSources sources;
  sources.catalog = &conn;
  lumatrove::events::Events stored;
  report("event list, cold (reconstruction)", [&] {
    stored = lumatrove::events::reconstruct_events(sources);
    sink += lumatrove::events::list_events(stored).size();
  });
  report("  of which the newest dated files read", [&] {
    sink += db::newest_dated_files(conn, lumatrove::events::kDefaultScanLimit).size();
  });
  report("event list, cached (file stamp + stored list)", [&] {
    sink += lumatrove::server::catalog_file_stamp(path.string()).has_value() ? 1 : 0;
    sink += lumatrove::events::list_events(stored).size();
  });
  report("event list, stamp after a commit", [&] {
    sink += static_cast<std::size_t>(db::event_catalog_stamp(conn)[0]);
  });
  std::int64_t created = 0;
  report("stored timeline rebuild", [&] { created = lumatrove::timeline::rebuild_timeline(conn); });
  std::printf("  (rebuild detected %lld events)\n", static_cast<long long>(created));
  std::printf("  (checksum %zu)\n", sink);
  conn.close();
  fs::remove(path);
  fs::remove(fs::path(path.string() + "-wal"));
  fs::remove(fs::path(path.string() + "-shm"));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  std::vector<std::int64_t> sizes = {200000, 1000000};
  int runs = 7;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--sizes") {
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoll(item.c_str()));
    } else if (arg == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (arg == "--dir") {
      base = argv[i + 1];
    }
  }
  // A folder of its own inside the one given, so that only what this run made is removed.
  fs::create_directories(base);
  std::string templ = (base / "lt-timeline-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = templ;
  for (const std::int64_t files : sizes) bench_size(dir, files, runs);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
