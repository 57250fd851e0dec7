// Catalog benchmark: scan-style file writes per second, and full-text query time on a large
// catalog.
//
// Usage: catalog_bench [--files N] [--rows N] [--queries N] [--dir PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/made_up_words.h"
#include "bench/timing.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"

namespace db = lumatrove::db;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using lumatrove::bench::seconds_since;

using Words = lumatrove::bench::ZipfWords;

std::string hex_digest(std::uint64_t n, std::size_t width) {
  static const char* digits = "0123456789abcdef";
  std::string out(width, '0');
  for (std::size_t i = 0; i < width; ++i) {
    // The shift goes from 0 to 60 and starts over every 16 digits, so it stays below 64, where
    // shifting a 64-bit value would be undefined.
    out[width - 1 - i] = digits[(n >> ((i % 16) * 4)) & 0xf];
    // All 64 bits of n are used up after 16 digits, so n is stirred before the next group;
    // otherwise a 64-digit result would repeat one block four times. The unsigned arithmetic wraps
    // by definition.
    if (i % 16 == 15) n = n * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return out;
}

// Writes `count` files exactly as the classify, hash and extract stages do; returns files/s.
double scan_style_writes(const fs::path& path, std::int64_t count, Words& words) {
  db::Connection conn = db::open_db(path);
  db::apply_schema(conn);
  const auto drive = db::get_or_create_drive(conn, "/bench/drive");
  const auto scan = db::create_scan(conn, drive, "/bench/drive");
  // The clock starts once the schema, drive and scan rows exist, so the rate covers the per-file
  // work alone.
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < count; ++i) {
    db::FileRecordFields r;
    r.drive_id = drive;
    r.scan_id = scan;
    r.filename = "IMG_" + std::to_string(i) + ".txt";
    // Spreads the files over 500 folders: files 0, 500 and 1000 all land in folder0.
    r.path = "/bench/drive/folder" + std::to_string(i % 500) + "/" + r.filename;
    r.extension = ".txt";
    r.size_bytes = 1000 + i;
    r.mtime = static_cast<double>(1700000000 + i);
    r.ctime = static_cast<double>(1700000000 + i);
    r.inode = 100000 + i;
    r.mime_type = "text/plain";
    r.handler = lumatrove::Handler::kDocument;
    const auto id = db::write_file_record(conn, r);
    // The seeds 2i+1 and 2i+2 never meet: file 0 takes 1 and 2, file 1 takes 3 and 4. No digest
    // therefore occurs twice in the catalog, and no two files look like copies of each other.
    db::update_file_hash(conn, id, hex_digest(static_cast<std::uint64_t>(i) * 2 + 1, 64),
                         hex_digest(static_cast<std::uint64_t>(i) * 2 + 2, 64), false);
    // The words are drawn inside the timed loop, so the cost of making them is part of the rate.
    // one_commit_writes does the same, which keeps the two figures comparable.
    const std::string text = words.text(40);
    const std::string title = words.text(4);
    db::write_file_metadata(conn, id,
                            {{"title", title},
                             {"extracted_text", text},
                             {"word_count", 40},
                             {"insight_text", "Plain text, 40 words"},
                             {"insight_source", "text"}},
                            false);
    db::update_file_extracted_status(conn, id, false);
    // Only the id is passed, so the text to index has to come from the catalog; the metadata must
    // be written before this call.
    db::index_file_text(conn, id);
    // The third commit for the file. The record and hash writes made their own; this one covers
    // the metadata, the status and the full-text row together.
    conn.commit();
  }
  return static_cast<double>(count) / seconds_since(start);
}

// The same rows as scan_style_writes, but each file's statements share one commit (the hash and
// record writes are issued directly, since their query functions commit). A reference figure for
// what the three commits per file cost.
double one_commit_writes(const fs::path& path, std::int64_t count, Words& words) {
  db::Connection conn = db::open_db(path);
  db::apply_schema(conn);
  const auto drive = db::get_or_create_drive(conn, "/bench/drive");
  const auto scan = db::create_scan(conn, drive, "/bench/drive");
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".txt";
    // One INSERT stands for both the record write and the hash update: the row starts with its two
    // digests in place and the status 'hashed'. The values follow the same formulas as in
    // scan_style_writes, so a change to one loop belongs in the other too.
    conn.execute(
        "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, "
        "modified_at, created_at, inode, mime_type, handler, status, blake3, sha256) "
        "VALUES (?, ?, ?, ?, '.txt', ?, ?, ?, ?, 'text/plain', 'document', 'hashed', ?, ?)",
        {drive, scan, "/bench/drive/folder" + std::to_string(i % 500) + "/" + name, name, 1000 + i,
         1700000000 + i, 1700000000 + i, 100000 + i,
         hex_digest(static_cast<std::uint64_t>(i) * 2 + 1, 64),
         hex_digest(static_cast<std::uint64_t>(i) * 2 + 2, 64)});
    // Read straight after the INSERT, because a later insert on this connection, such as the
    // metadata row, could replace the value.
    const auto id = conn.last_insert_rowid();
    const std::string text = words.text(40);
    const std::string title = words.text(4);
    db::write_file_metadata(conn, id,
                            {{"title", title},
                             {"extracted_text", text},
                             {"word_count", 40},
                             {"insight_text", "Plain text, 40 words"},
                             {"insight_source", "text"}},
                            false);
    db::update_file_extracted_status(conn, id, false);
    db::index_file_text(conn, id);
    // The only commit in the loop, so the gap between this rate and the scan-style one comes
    // mainly from the number of commits.
    conn.commit();
  }
  return static_cast<double>(count) / seconds_since(start);
}

// Fills a catalog with `rows` extracted files in large transactions (set-up, not measured).
void build_large_catalog(const fs::path& path, std::int64_t rows, Words& words) {
  db::Connection conn = db::open_db(path);
  db::apply_schema(conn);
  const auto drive = db::get_or_create_drive(conn, "/bench/large");
  const auto scan = db::create_scan(conn, drive, "/bench/large");
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::string name = "DOC_" + std::to_string(i) + ".txt";
    conn.execute(
        "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, status) "
        "VALUES (?, ?, ?, ?, '.txt', 1, 'extracted')",
        {drive, scan, "/bench/large/" + name, name});
    const auto id = conn.last_insert_rowid();
    db::write_file_metadata(conn, id, {{"extracted_text", words.text(40)}, {"title", words.text(4)}},
                            false);
    db::index_file_text(conn, id);
    // Commits after rows 19999, 39999 and so on, which bounds the size of a transaction without
    // paying for a commit per row. A last group of fewer than 20,000 rows is left to the commit
    // after the loop.
    if (i % 20000 == 19999) conn.commit();
  }
  conn.commit();
  // The full-text index's own command for merging its segments into one. Without it the query
  // times would also depend on how many segments the fill happened to leave behind.
  conn.execute("INSERT INTO fts_index(fts_index) VALUES ('optimize')");
  conn.commit();
}

// Takes a copy, so sorting leaves the caller's order alone. An odd count gives the middle value,
// an even one the mean of the two middle values: 1, 2, 3, 10 gives 2.5. The list must hold at
// least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  std::int64_t files = 100000;
  std::int64_t rows = 1000000;
  int queries = 31;
  fs::path dir;
  // Reads options as name and value pairs. The bound keeps argv[i + 1] in range, so a last name
  // without a value is ignored, and an unknown name is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--files")
      files = std::atoll(argv[i + 1]);
    else if (arg == "--rows")
      rows = std::atoll(argv[i + 1]);
    else if (arg == "--queries")
      queries = std::atoi(argv[i + 1]);
    else if (arg == "--dir")
      dir = argv[i + 1];
  }
  if (dir.empty())
    dir = fs::temp_directory_path() / ("lumatrove-catalog-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // The same word source fills all three catalogs and supplies the query further down, so the
  // query's words belong to the vocabulary of the indexed text.
  Words words(20000, 42);
  std::printf("catalog_bench: files=%lld rows=%lld queries=%d dir=%s\n",
              static_cast<long long>(files), static_cast<long long>(rows), queries, dir.c_str());

  // Each write test gets a database of its own, so the second does not start on a catalog the
  // first has already filled.
  const double rate = scan_style_writes(dir / "writes.db", files, words);
  std::printf(
      "scan-style writes: %.0f files/s (%lld files; file row, digests, metadata, "
      "full-text row, 3 commits per file)  target >= 20000\n",
      rate, static_cast<long long>(files));
  std::fflush(stdout);

  const double single = one_commit_writes(dir / "single.db", files, words);
  std::printf("reference, same rows with one commit per file: %.0f files/s\n", single);
  std::fflush(stdout);

  // This span includes the final index merge as well as the inserts.
  const auto build_start = Clock::now();
  build_large_catalog(dir / "large.db", rows, words);
  std::printf("built %lld-row catalog in %.1f s\n", static_cast<long long>(rows),
              seconds_since(build_start));

  db::Connection conn = db::open_db(dir / "large.db");
  db::apply_schema(conn);
  // Two words of middling frequency, as a person's query tends to be.
  const std::string query = words.at(40) + " " + words.at(90);
  // Counted outside the timed loop; it only tells the reader how many rows the query has to rank.
  const auto matches =
      conn.scalar("SELECT count(*) FROM fts_index WHERE fts_index MATCH ?", {query});
  std::vector<double> plain, snippets;
  // The two searches alternate on one connection with the same query, so both see the same catalog
  // and similar cache conditions. The medians keep a slow first round from setting the result.
  for (int i = 0; i < queries; ++i) {
    auto start = Clock::now();
    const auto page = db::fts_search(conn, query);
    plain.push_back(seconds_since(start) * 1000);
    start = Clock::now();
    const auto snipped = db::fts_search_with_snippets(conn, query);
    snippets.push_back(seconds_since(start) * 1000);
    // The two searches should differ only in the snippets. If their row counts differ, the times
    // would compare unequal work, so the run ends with status 1 and prints no query figures.
    if (page.size() != snipped.size()) return 1;
  }
  std::printf(
      "full-text query \"%s\" (%s matching rows of %lld): fts_search median %.2f ms, "
      "fts_search_with_snippets median %.2f ms  target < 50 ms\n",
      query.c_str(), matches.dump().c_str(), static_cast<long long>(rows), median(plain),
      median(snippets));

  std::error_code ec;
  // The error_code form does not throw, so a folder that can't be removed does not turn a finished
  // run into a failure.
  fs::remove_all(dir, ec);
  return 0;
}
