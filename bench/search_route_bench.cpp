// Full-text search route benchmark: the median and 95th-percentile first-answer times over HTTP
// of GET /search for prefix queries and one plain word, on catalogs of growing size, first with
// the full-text table as the previous catalog version made it (prefix indexes on 2 to 6
// characters) and then after the migration that rebuilds it without them, which is timed too.
// The server keeps an answer until the next commit, so every timed request is a distinct one (a
// parameter the route does not read tells them apart); the kept answer of a repeated request is
// timed and printed apart. The peer is the unified search (GET /unified-search) with the same
// text in the same run, first answers too. Aims: a /search first-answer median under 100 ms for
// prefixes of three characters or more, under 300 ms for two, at 1,000,000 files.
//
// Usage: search_route_bench [--runs N] [--keep=DIR] [SIZE ...]   (default sizes: 10000 100000)
//   --keep builds each catalog in DIR once in the current layout and reuses it in later runs (the
//   comparison with the prefix-indexed table and the migration's timing are then left out).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/http_load.h"
#include "bench/in_process_server.h"
#include "bench/made_up_words.h"
#include "bench/timing.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/migrations.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/server/server.h"

namespace bench = lumatrove::bench;
namespace db = lumatrove::db;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kAimMs = 100.0;
constexpr double kShortPrefixAimMs = 300.0;
constexpr int kLayoutMigration = 33;

// "vipel" is a word of middling frequency in the made-up vocabulary; about fifty longer words
// start with it. The shorter and longer prefixes show where the prefix indexes stop.
const std::vector<std::string> kQueries = {"vipel*", "vi*", "vip*", "vipe*", "vipelka*", "vipel"};

std::string encoded(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '*') {
      out += "%2A";
    } else if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// The full-text table as the previous catalog version made it (prefix indexes on 2 to 6
// characters), with its index of misfiled rows; the recorded version stays, so the server
// migrates nothing.
void make_previous_full_text_table(db::Connection& conn) {
  conn.execute_statements(R"sql(
DROP TABLE fts_index;
CREATE VIRTUAL TABLE fts_index USING fts5(file_id UNINDEXED, filename, extracted_text, title,
    author, insight_text, gps_location, tokenize = 'porter unicode61', prefix = '2 3 4 5 6');
CREATE INDEX IF NOT EXISTS idx_fts_index_misfiled ON fts_index_content(id)
    WHERE typeof(c0) IS NOT 'integer' OR c0 IS NOT id;
)sql");
  conn.commit();
}

// The aim for a query: prefixes of two characters have the wider one.
double aim_for(const std::string& query) {
  return query.size() == 3 && query.back() == '*' ? kShortPrefixAimMs : kAimMs;
}

// `count` files over 500 folders, a fifth of them documents with 40 words of text, the others
// named by a word and carrying a 4-word title, each with its full-text row.
void build_catalog(db::Connection& conn, std::int64_t count) {
  bench::ZipfWords words(20000, 42);
  const std::int64_t drive = db::get_or_create_drive(conn, "/bench/drive");
  const std::int64_t scan = db::create_scan(conn, drive, "/bench/drive");
  std::vector<db::Params> files;
  std::vector<db::Params> texts;
  const auto flush = [&] {
    conn.execute_many(
        "INSERT INTO files (id, drive_id, scan_id, path, filename, extension, size_bytes, "
        "modified_at, handler, mime_type, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "'extracted')",
        files);
    conn.execute_many(
        "INSERT INTO fts_index (rowid, file_id, filename, extracted_text, title, author, "
        "insight_text, gps_location) VALUES (?, ?, ?, ?, ?, '', '', '')",
        texts);
    conn.commit();
    files.clear();
    texts.clear();
  };
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t id = i + 1;
    const bool document = i % 5 == 0;
    const std::string name =
        words.text(1) + "_" + std::to_string(id) + (document ? ".txt" : ".jpg");
    files.push_back({id, drive, scan, "/bench/drive/folder" + std::to_string(i % 500) + "/" + name,
                     name, document ? ".txt" : ".jpg", 1000 + i % 5000, 1500000000 + i * 60,
                     document ? "document" : "photo", document ? "text/plain" : "image/jpeg"});
    texts.push_back({id, id, name, document ? words.text(40) : std::string(), words.text(4)});
    if (files.size() == 20000) flush();
  }
  flush();
  conn.execute_script("ANALYZE");
  conn.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
}

double catalog_mb(db::Connection& conn) {
  const auto v =
      conn.scalar("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
  return v.is_number() ? v.get<double>() / 1e6 : 0.0;
}

struct Timing {
  double median = 0;
  double p95 = 0;
  double kept_median = 0;  // the same request again, answered from what the server kept
  long status = 0;
};

// Tells requests apart for the server's kept answers; the routes do not read it.
int g_request_number = 0;

std::string distinct(const std::string& target) {
  return target + "&bench_request=" + std::to_string(++g_request_number);
}

Timing time_route(int runs, std::uint16_t port, const std::string& target) {
  bench::request(port, distinct(target));  // warm-up: the catalog's pages in memory
  std::vector<double> times;
  std::vector<double> kept;
  Timing timing;
  for (int i = 0; i < runs; ++i) {
    const std::string first = distinct(target);
    auto start = Clock::now();
    timing.status = bench::request(port, first).status;
    times.push_back(bench::seconds_since(start) * 1000.0);
    start = Clock::now();
    bench::request(port, first);
    kept.push_back(bench::seconds_since(start) * 1000.0);
  }
  std::sort(times.begin(), times.end());
  std::sort(kept.begin(), kept.end());
  timing.median = bench::percentile(times, 0.5);
  timing.p95 = bench::percentile(times, 0.95);
  timing.kept_median = bench::percentile(kept, 0.5);
  return timing;
}

// Each query's /search and /unified-search times.
std::map<std::string, std::pair<Timing, Timing>> time_queries(int runs, std::uint16_t port) {
  std::map<std::string, std::pair<Timing, Timing>> out;
  for (const auto& q : kQueries) {
    const std::string text = encoded(q);
    out[q] = {time_route(runs, port, "/search?q=" + text),
              time_route(runs, port, "/unified-search?q=" + text)};
  }
  return out;
}

void print_row(const std::string& q, const Timing* before, const Timing& a, const Timing& au,
               std::int64_t count) {
  std::printf("  %-10s %12.2f %12.2f %12.2f %12.2f %12.2f %12.2f %8.2fx%s%s\n", q.c_str(),
              before ? before->median : 0.0, before ? before->p95 : 0.0, a.median, a.p95,
              a.kept_median, au.median, au.median > 0 ? a.median / au.median : 0.0,
              a.status == 200 && (!before || before->status == 200) ? "" : "  (not 200)",
              a.median > aim_for(q) ? "  (above its aim)" : "");
  const std::string label = "/search " + q + " first answer, " + std::to_string(count) + " files";
  bench::figure(label, a.median, "ms", "/unified-search", au.median);
  if (before) bench::figure(label, a.median, "ms", "prefix indexes", before->median);
  if (q.back() == '*') bench::figure(label, a.median, "ms", "aim", aim_for(q));
}

void print_header() {
  std::printf("  %-10s %12s %12s %12s %12s %12s %12s %9s\n", "query", "prefixed med",
              "prefixed p95", "plain med", "plain p95", "kept med", "unified med", "ratio");
}

void print_footer() {
  std::printf(
      "  (first answers in ms, distinct requests; kept: the same request again; ratio: /search "
      "after the migration over /unified-search)\n");
}

// A catalog kept in `keep` between runs: built once in the current layout, then only served.
void run_kept_size(std::int64_t count, int runs, const fs::path& keep) {
  const fs::path catalog = keep / ("route-catalog-" + std::to_string(count) + ".db");
  if (!fs::exists(catalog)) {
    const auto start = Clock::now();
    db::Connection conn = db::open_db(catalog);
    db::apply_schema(conn);
    build_catalog(conn, count);
    std::printf("\n%lld files: catalog built in %.1f s, %.1f MB (kept in %s)\n",
                static_cast<long long>(count), bench::seconds_since(start), catalog_mb(conn),
                catalog.c_str());
  } else {
    std::printf("\n%lld files: kept catalog %s\n", static_cast<long long>(count), catalog.c_str());
  }
  lumatrove::bench::InProcessServer served(catalog);
  const auto timed = time_queries(runs, served.port());
  print_header();
  for (const auto& q : kQueries) {
    const auto& [a, au] = timed.at(q);
    print_row(q, nullptr, a, au, count);
  }
  print_footer();
  served.stop();
}

void run_size(std::int64_t count, int runs, const fs::path& dir) {
  const fs::path catalog = dir / ("catalog-" + std::to_string(count) + ".db");
  {
    const auto start = Clock::now();
    db::Connection conn = db::open_db(catalog);
    db::apply_schema(conn);
    make_previous_full_text_table(conn);
    build_catalog(conn, count);
    std::printf("\n%lld files: catalog built in %.1f s, %.1f MB\n", static_cast<long long>(count),
                bench::seconds_since(start), catalog_mb(conn));
  }

  lumatrove::bench::InProcessServer served(catalog);
  const std::uint16_t port = served.port();

  const auto before = time_queries(runs, port);
  double migration_s = 0;
  double migrated_mb = 0;
  {
    // The migration itself, on the catalog the server keeps serving.
    db::Connection conn = db::open_db(catalog);
    const auto start = Clock::now();
    conn.execute("BEGIN IMMEDIATE");
    conn.execute_statements(db::MIGRATIONS().at(kLayoutMigration));
    conn.commit();
    migration_s = bench::seconds_since(start);
    conn.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
    migrated_mb = catalog_mb(conn);
  }
  const auto after = time_queries(runs, port);
  std::printf("migration to the table without prefix indexes: %.1f s; catalog %.1f MB after it\n",
              migration_s, migrated_mb);

  print_header();
  for (const auto& q : kQueries) {
    const auto& [b, bu] = before.at(q);
    const auto& [a, au] = after.at(q);
    print_row(q, &b, a, au, count);
  }
  print_footer();

  served.stop();
  std::error_code ec;
  fs::remove(catalog, ec);
  fs::remove(fs::path(catalog.string() + "-wal"), ec);
  fs::remove(fs::path(catalog.string() + "-shm"), ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // show progress when piped to a file
  int runs = 7;
  std::string keep;
  std::vector<std::int64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (arg.rfind("--keep=", 0) == 0) {
      keep = arg.substr(7);
      continue;
    }
    const long long n = std::atoll(argv[i]);
    if (n <= 0) {
      std::fprintf(stderr, "usage: %s [--runs N] [--keep=DIR] [SIZE ...]  (default sizes 10000 100000)\n",
                   argv[0]);
      return 2;
    }
    sizes.push_back(n);
  }
  if (sizes.empty()) sizes = {10000, 100000};
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!keep.empty()) {
    fs::create_directories(keep);
    for (const std::int64_t n : sizes) run_kept_size(n, runs, keep);
    curl_global_cleanup();
    return 0;
  }
  const fs::path dir =
      fs::temp_directory_path() / ("lumatrove-search-route-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const std::int64_t n : sizes) run_size(n, runs, dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  curl_global_cleanup();
  return 0;
}
