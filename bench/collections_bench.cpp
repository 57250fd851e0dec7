// Collections benchmark: resolving a dynamic collection (words, types and a date over the full
// text and the catalog), a 50,000-member static one, the "Unsorted" built-in and a two-name
// intersection over a 200,000-file catalog, and the run route's work for a static and a dynamic
// collection (the first 5,000 ids with their result facts). Prints the median time of each and
// its ratio to the plain full-text lookup of the same words. Aim: every resolution under 100 ms.
//
// Usage: collections_bench [--files N] [--runs N] [--dir PATH]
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
#include "bench/timing.h"
#include "lumatrove/collection_resolution/resolve.h"
#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/db/search_route_queries.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/server/routes/collections.h"

namespace db = lumatrove::db;
namespace fs = std::filesystem;
namespace cr = lumatrove::collection_resolution;
namespace col = lumatrove::collections;
using lumatrove::Json;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(int runs, const std::function<std::size_t()>& body, std::size_t& size) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    size = body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  std::int64_t files = 200000;
  int runs = 9;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--files")
      files = std::atoll(argv[i + 1]);
    else if (arg == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (arg == "--dir")
      base = argv[i + 1];
  }
  // A folder of its own inside the one given, so that only what this run made is removed.
  fs::create_directories(base);
  std::string templ = (base / "lt-collections-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = templ;
  const fs::path path = dir / "catalog.db";
  db::Connection conn = db::open_db(path);
  db::apply_schema(conn);
  const auto built = Clock::now();
  lumatrove::bench::build_large_catalog(conn, files);
  // Every file has a text row: "harbour" in every 20th, "holiday" in every 4th.
  conn.execute(
      "INSERT INTO file_metadata (file_id, extracted_text) SELECT id,"
      " 'scan of ' || CASE WHEN id % 20 = 0 THEN 'harbour boats' ELSE 'plain page' END ||"
      " CASE WHEN id % 4 = 0 THEN ' holiday' ELSE '' END FROM files WHERE true"
      " ON CONFLICT (file_id) DO UPDATE SET extracted_text = excluded.extracted_text");
  for (const std::int64_t id : conn.integer_column("SELECT id FROM files ORDER BY id")) {
    db::index_file_text(conn, id);
  }
  conn.commit();

  col::CollectionStore store = col::open_collections_db(dir / "collections.db", "bench");
  Json members = Json::array();
  for (std::int64_t id = 2; id <= files && members.size() < 50000; id += 2) members.push_back(id);
  col::NewCollection picks;
  picks.name = "Picks";
  picks.kind = "static";
  picks.file_ids = members;
  const auto picks_id = col::create_collection(store, picks);
  col::NewCollection harbour;
  harbour.name = "Harbour photos";
  harbour.query = "harbour year:2015";
  harbour.filters = Json{{"include_types", "image"}};
  const auto harbour_id = col::create_collection(store, harbour);
  col::NewCollection holiday;
  holiday.name = "Holiday";
  holiday.query = "holiday";
  const auto holiday_id = col::create_collection(store, holiday);
  std::printf("catalog: %lld files and the collections laid out in %.1f s\n",
              static_cast<long long>(files),
              std::chrono::duration<double>(Clock::now() - built).count());

  cr::Resolvers resolvers;
  resolvers.date = lumatrove::server::collection_resolvers(conn).date;
  resolvers.person = cr::unavailable_person_resolver();
  double peer_ms = 0.0;
  const auto report = [&](const char* name, const std::function<std::size_t()>& body) {
    std::size_t size = 0;
    const double ms = median_ms(runs, body, size);
    if (peer_ms <= 0.0) {
      peer_ms = ms;
      std::printf("%-44s median %8.2f ms  (%zu ids)\n", name, ms, size);
    } else {
      std::printf("%-44s median %8.2f ms  (%zu ids)  %6.1fx the peer\n", name, ms, size,
                  ms / peer_ms);
      lumatrove::bench::figure(std::string(name) + ", " + std::to_string(files) + " files", ms,
                               "ms", "aim", 100.0);
    }
  };
  const auto resolve = [&](std::int64_t id) {
    return cr::resolve_file_ids(store, conn, col::get_collection(store, id), resolvers)
        .file_ids.size();
  };
  report("peer: full-text ids of \"harbour\"", [&] {
    std::size_t n = 0;
    // The index's row id is the file id: nothing is looked up in the rows the text comes from.
    conn.for_each("SELECT rowid FROM fts_index WHERE fts_index MATCH 'harbour'", {},
                  [&](const lumatrove::Row&) { ++n; });
    return n;
  });
  // The search's date resolver, which the dynamic collection below also calls.
  report("part: the date resolver for 2015",
         [&] { return resolvers.date(lumatrove::search::DateFilter{2015, {}, {}}).size(); });
  report("dynamic: harbour, images, year 2015", [&] { return resolve(harbour_id); });
  report("dynamic: holiday (50,000 full-text cap)", [&] { return resolve(holiday_id); });
  report("static: 50,000 members", [&] { return resolve(picks_id); });
  report("run route: static, 5,000 ids with facts", [&] {
    std::vector<std::int64_t> ids =
        cr::resolve_file_ids(store, conn, col::get_collection(store, picks_id), resolvers).file_ids;
    if (ids.size() > 5000) ids.resize(5000);
    return lumatrove::server::fetch_unified_file_meta(conn, ids).size();
  });
  report("run route: dynamic holiday, 5,000 with facts", [&] {
    std::vector<std::int64_t> ids =
        cr::resolve_file_ids(store, conn, col::get_collection(store, holiday_id), resolvers)
            .file_ids;
    std::sort(ids.begin(), ids.end());
    if (ids.size() > 5000) ids.resize(5000);
    return lumatrove::server::fetch_unified_file_meta(conn, ids).size();
  });
  report("built-in: Unsorted", [&] {
    return cr::resolve_file_ids(store, conn, col::virtual_builtin("Unsorted"), resolvers)
        .file_ids.size();
  });
  report("names: Picks and Holiday", [&] {
    return cr::resolve_names_to_ids(store, conn, {"picks", "holiday"}, resolvers)->file_ids.size();
  });
  std::printf("aim: each resolution under 100 ms\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
