// Benchmark-suite run: a 60-case suite over a 600-document catalog, run with the suite runner in
// the "classic" and "intent_aware" ranking modes, beside the same 60 searches made straight
// through the fusion engine (the runner's peer: its own cost is the difference).
//
// Usage: suite_run_bench [--docs=N] [--cases=N] [--runs=N]   (defaults 600, 60, 5)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/made_up_words.h"
#include "bench/timing.h"
#include "lumatrove/benchmark/loader.h"
#include "lumatrove/benchmark/runner.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/json.h"

namespace {

namespace fs = std::filesystem;
namespace bm = lumatrove::benchmark;
using lumatrove::db::Connection;

// Returns the number after the first argument that starts with --name=, or the fallback when none
// does. For "--docs=200" the prefix is 7 characters long, so "200" is parsed; text that is not a
// number gives 0, not the fallback.
long arg_value(int argc, char** argv, const std::string& name, long fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) return std::atol(a.c_str() + prefix.size());
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  const long docs = arg_value(argc, argv, "docs", 600);
  const long cases = arg_value(argc, argv, "cases", 60);
  const int runs = static_cast<int>(arg_value(argc, argv, "runs", 5));
  // The process id in the folder name keeps two runs at the same time from sharing a catalog.
  const fs::path dir = fs::temp_directory_path() / ("suite_run_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path db_path = dir / "catalog.db";
  {
    Connection conn = lumatrove::db::open_db(db_path);
    lumatrove::db::apply_schema(conn);
    const std::int64_t drive = lumatrove::db::get_or_create_drive(conn, "/bench/docs");
    const std::int64_t scan = lumatrove::db::create_scan(conn, drive, "/bench/docs");
    lumatrove::bench::ZipfWords words(4000, 7);
    // Entries from 4000 on are handed out in pairs, two per document. With 600 documents the list
    // has 5200 words, and document 599 takes entries 5198 and 5199.
    const auto rare = lumatrove::bench::made_up_words(4000 + 2 * docs);
    for (long i = 0; i < docs; ++i) {
      // Two words of its own (beyond the shared vocabulary) make each document findable.
      const std::string own = rare[4000 + 2 * i] + " " + rare[4000 + 2 * i + 1];
      const std::string name = "doc_" + std::to_string(i) + ".txt";
      const std::string path = "/bench/docs/folder" + std::to_string(i % 20) + "/" + name;
      conn.execute(
          "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, mime_type,"
          " status) VALUES (?, ?, ?, ?, '.txt', 2000, 'text/plain', 'extracted')",
          {drive, scan, path, name});
      // Read before the next insert, which would change it; the metadata row and the text index
      // both hang on this id.
      const std::int64_t id = conn.last_insert_rowid();
      const std::string text = words.text(120) + " " + own + " " + words.text(60);
      conn.execute("INSERT INTO file_metadata (file_id, extracted_text) VALUES (?, ?)", {id, text});
      // Takes only the id, so the extracted text must already be stored in its row.
      lumatrove::db::index_file_text(conn, id);
    }
    // The searches run on a second connection, which sees these rows only once they are committed.
    conn.commit();
    // The stream closes at the end of this block, so the suite is fully written before load_suite
    // reads it.
    std::ofstream suite(dir / "suite.yaml");
    suite << "suite: bench\ncases:\n";
    for (long c = 0; c < cases; ++c) {
      // Spreads the cases evenly over the catalog: with 600 documents and 60 cases, case 1 asks
      // for document 10 and case 59 for document 590.
      const long i = (c * docs) / cases;
      // The query is the document's own word pair, built from the same indexes as its text above,
      // so the two must change together.
      suite << "  - id: case-" << c << "\n    query: \"" << rare[4000 + 2 * i] << " "
            << rare[4000 + 2 * i + 1] << "\"\n    expected:\n      - file: doc_" << i
            << ".txt\n        acceptable_rank: 5\n";
    }
  }
  const bm::BenchmarkSuite suite = bm::load_suite((dir / "suite.yaml").string());
  Connection conn = lumatrove::db::open_db(db_path);
  const auto engine = bm::build_benchmark_engine();

  std::int64_t passed = 0;
  const double classic = lumatrove::bench::best_of(runs, [&] {
    // Each round overwrites the count, so the figure printed is that of the last round.
    passed = bm::run_suite_with(suite, conn, *engine, 50, "classic", nullptr).passed_cases();
  });
  const double intent = lumatrove::bench::best_of(runs, [&] {
    bm::run_suite_with(suite, conn, *engine, 50, "intent_aware", nullptr);
  });
  const double plain = lumatrove::bench::best_of(runs, [&] {
    // Uses the same connection, engine and limit of 50 as the runner, and building the request is
    // timed along with the search.
    for (const auto& c : suite.cases) engine->search(conn, bm::build_search_request(c, 50));
  });
  std::printf("suite of %zu cases over %ld documents, best of %d runs\n", suite.cases.size(), docs,
              runs);
  std::printf("  runner, classic:       %8.1f ms  (%.2f ms per case, %lld/%zu passed)\n",
              classic * 1000.0, classic * 1000.0 / static_cast<double>(suite.cases.size()),
              static_cast<long long>(passed), suite.cases.size());
  std::printf("  runner, intent_aware:  %8.1f ms\n", intent * 1000.0);
  // The ratio sets the classic run against the plain searches: 120 ms over 100 ms prints 1.20x, a
  // fifth more time than searching alone.
  std::printf("  engine searches alone: %8.1f ms  (runner/engine %.2fx)\n", plain * 1000.0,
              classic / plain);
  fs::remove_all(dir);
  return 0;
}
