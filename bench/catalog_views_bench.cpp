// Catalog views benchmark: overview, browse and duplicate-workspace queries on a large catalog,
// and a presence sweep over many drives. Prints the median time of each.
//
// Usage: catalog_views_bench [--files N] [--drives N] [--runs N] [--dir PATH] [--keep]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/large_catalog.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/duplicate_queries.h"
#include "lumatrove/db/overview_queries.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/repository/presence.h"
#include "lumatrove/util/time.h"

namespace db = lumatrove::db;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times each call of body separately and returns the middle time. The default 9 runs give
// times[4], the fifth fastest; an even count gives the upper of the two middle values, so 4 runs
// give times[2]. It needs at least one run.
double median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  std::int64_t files = 200000;
  std::int64_t drives = 200;
  int runs = 9;
  bool keep = false;
  fs::path dir = fs::temp_directory_path() / ("lumatrove-views-bench-" + std::to_string(getpid()));
  // --keep takes no value, so it is looked for in a pass of its own. The pairs below are read by
  // twos from argv[1], so it belongs after them, as in the usage line.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep") keep = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--files")
      files = std::atoll(argv[i + 1]);
    else if (arg == "--drives")
      drives = std::atoll(argv[i + 1]);
    else if (arg == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (arg == "--dir")
      dir = argv[i + 1];
  }
  fs::create_directories(dir);
  const fs::path path = dir / "views.db";
  // A folder given with --dir may still hold the catalog of an earlier --keep run. Removing it
  // makes the build start from empty; a missing file is no error here.
  fs::remove(path);
  db::Connection conn = db::open_db(path);
  db::apply_schema(conn);
  const auto built = Clock::now();
  lumatrove::bench::build_large_catalog(conn, files);
  std::printf("catalog: %lld files laid out in %.1f s\n", static_cast<long long>(files),
              std::chrono::duration<double>(Clock::now() - built).count());

  // Runs the measurement while the arguments are evaluated, so the line appears only once all runs
  // of that body are done. The bodies drop their results: only the time matters.
  const auto report = [&](const char* name, const std::function<void()>& body) {
    std::printf("%-40s median %8.2f ms\n", name, median_ms(runs, body));
  };
  report("overview counts", [&] { db::collection_overview_counts(conn); });
  report("overview by repository", [&] { db::collection_overview_by_repository(conn); });
  report("overview years", [&] { db::collection_timeline_by_year(conn); });
  report("overview top cameras", [&] { db::collection_top_cameras(conn); });
  report("overview breakdown other", [&] { db::overview_breakdown_extensions(conn, "other"); });
  report("overview repository details", [&] { db::collection_repository_details(conn); });
  report("facets type", [&] { db::browse_facets(conn, "type"); });
  report("facets month", [&] { db::browse_facets(conn, "month"); });
  report("facets folder", [&] { db::browse_facets(conn, "folder"); });
  report("browse type page", [&] { db::browse_files(conn, "type", "image"); });
  report("browse year page", [&] { db::browse_files(conn, "year", "2019"); });
  report("browse folder page (direct)",
         [&] { db::browse_files(conn, "folder", "/bench/drive1/folder9"); });
  report("browse folder page (tree)",
         [&] { db::browse_files(conn, "folder", "/bench/drive1", {.folder_scope = "tree"}); });
  report("browse media-filtered page",
         [&] { db::browse_files(conn, "type", "image", {.media_category = "videos"}); });
  report("duplicate list page", [&] { db::list_duplicate_groups(conn); });
  report("duplicate workspace page (collect)", [&] { db::list_duplicate_groups_workspace(conn); });
  // Collected once, outside the timing. The previous line pays for collecting in each run and the
  // next one does not, so their difference is roughly the cost of collecting. The options hold
  // only a pointer, so this value must outlive the calls.
  const auto collected = db::collect_duplicate_groups_classified(conn);
  report("duplicate workspace page (pre-collected)",
         [&] { db::list_duplicate_groups_workspace(conn, {.pre_collected = &collected}); });

  // Presence: half the drives are present folders, half are gone.
  for (std::int64_t i = 0; i < drives; ++i) {
    const fs::path mount = dir / ("drive-" + std::to_string(i));
    if (i % 2 == 0) fs::create_directories(mount);
    db::get_or_create_drive(conn, mount.string());
  }
  lumatrove::repository::PresenceDetector detector(conn);
  // Room enough for any count: the fixed text takes 24 characters and a 64-bit number at most 20.
  char label[64];
  std::snprintf(label, sizeof label, "presence sweep (%lld drives)",
                static_cast<long long>(drives + 1));
  // One detector serves all the runs and the folders don't change between them, so the later
  // sweeps look at the same state again.
  report(label, [&] { detector.run(); });

  // Closes the database before its folder is removed, so the file is not deleted while still open.
  conn.close();
  if (!keep) fs::remove_all(dir);
  return 0;
}
