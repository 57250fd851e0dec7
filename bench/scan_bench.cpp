// Scan benchmark: first scan and unchanged rescan of generated archives through the threaded
// pipeline, each beside peers run on the same bytes in the same run (b3sum + sha256sum as the
// hashing floor, jdupes as a duplicate finder, recollindex as a desktop indexer on a part of the
// tree), with files per second and peak memory (resident, and its anonymous part) of every run.
// Beside each first scan, the time the catalog's full-text table alone takes to index the same
// rows on one connection: the part of the scan that only the one catalog writer can do.
//
// Usage: scan_bench [--small N[:KIB]]... [--large N] [--large-mib N] [--part N] [--no-peers]
//                   [--dir PATH]
// Defaults: 100,000 small files of 1-64 KiB, then 1,000,000 of 1-16 KiB (every tenth a copy of
// an earlier one, half of them text), a 10,000-file part of each for recollindex, and 50 files of
// 50 MiB. Each tree and its catalogs live in a temporary folder removed afterwards. All timings
// are taken with the files in the page cache (they were just written), for ours and for the
// peers alike.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/made_up_words.h"
#include "bench/peer_run.h"
#include "bench/timing.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/pipeline/orchestrator.h"
#include "lumatrove/repository/volume_identity.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/process.h"

namespace fs = std::filesystem;
using namespace lumatrove;
namespace bench = lumatrove::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::size_t kPeerBatch = 1000;  // paths per peer invocation, well under ARG_MAX

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A generated tree. Its paths are worked out from their index rather than kept: a list of a
// million paths would add about 100 MB to this process's memory, measured as the scan's.
struct Tree {
  fs::path root;
  std::size_t count = 0;
  std::function<std::string(std::size_t)> path_of;
  std::int64_t bytes = 0;
};

fs::path small_path(const fs::path& root, std::int64_t part, std::int64_t i) {
  return root / ("p" + std::to_string(i / part)) / ("d" + std::to_string(i / 500)) /
         ("f" + std::to_string(i) + (i % 2 == 0 ? ".txt" : ".bin"));
}

// `count` files of 1 KiB to `max_kib` KiB in folders of 500, the folders in parts of `part`
// files (root/p0 is the first part); half text, half binary; every tenth file a copy of the file
// five before it.
Tree make_small_tree(const fs::path& root, std::int64_t count, std::int64_t max_kib,
                     std::int64_t part) {
  Tree tree{root, static_cast<std::size_t>(count),
            [root, part](std::size_t i) {
              return small_path(root, part, static_cast<std::int64_t>(i)).string();
            },
            0};
  lumatrove::bench::Bytes rng(42);
  std::string buf, previous[5];
  for (std::int64_t i = 0; i < count; ++i) {
    const fs::path path = small_path(root, part, i);
    if (i % 500 == 0) fs::create_directories(path.parent_path());
    const bool text = i % 2 == 0;
    if (i % 10 == 9) {
      buf = previous[i % 5];  // the file five before this one
    } else {
      const auto size = static_cast<std::size_t>(kKiB + rng.next() % ((max_kib - 1) * kKiB + 1));
      text ? rng.fill_text(buf, size) : rng.fill(buf, size);
    }
    previous[i % 5] = buf;
    write_file(path, buf);
    tree.bytes += static_cast<std::int64_t>(buf.size());
  }
  return tree;
}

Tree make_large_tree(const fs::path& root, std::int64_t count, std::int64_t mib) {
  auto path_of = [root](std::size_t i) {
    return (root / ("large-" + std::to_string(i) + ".bin")).string();
  };
  Tree tree{root, static_cast<std::size_t>(count), path_of, 0};
  fs::create_directories(root);
  lumatrove::bench::Bytes rng(7);
  std::string chunk;
  for (std::int64_t i = 0; i < count; ++i) {
    std::ofstream out(path_of(static_cast<std::size_t>(i)), std::ios::binary);
    for (std::int64_t m = 0; m < mib; ++m) {
      rng.fill(chunk, static_cast<std::size_t>(kMiB));
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    tree.bytes += mib * kMiB;
  }
  return tree;
}

// Peak memory of this process while it lives: the high-water mark of resident memory (reset at
// construction) and, sampled every 20 ms, of its anonymous part, which excludes the catalog's
// memory map and other file-backed pages the kernel can reclaim.
class MemoryWatch {
 public:
  MemoryWatch() {
    // "5" resets the resident high-water mark (VmHWM) of this process.
    std::ofstream("/proc/self/clear_refs") << "5";
    sampler_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const double anon = status_mb("RssAnon");
        double seen = peak_anon_.load();
        while (anon > seen && !peak_anon_.compare_exchange_weak(seen, anon)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // Ends the sampling; the figures stay readable.
  void stop() {
    sampler_.request_stop();
    if (sampler_.joinable()) sampler_.join();
  }
  double peak_resident_mb() const { return status_mb("VmHWM"); }
  double peak_anonymous_mb() const { return peak_anon_.load(); }

  // A "Name:   N kB" line of /proc/self/status in MB; -1 when absent.
  static double status_mb(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(name + ":")) {
        return std::atof(line.c_str() + name.size() + 1) * 1024 / 1e6;
      }
    }
    return -1;
  }

 private:
  std::atomic<double> peak_anon_{0};
  std::jthread sampler_;
};

// User and system time this process has used so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

struct ScanTiming {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the whole process during the scan
  std::optional<pipeline::RunResult> result;
  double peak_resident_mb = 0;
  double peak_anonymous_mb = 0;
};

// One threaded scan of `root` into the catalog, as the scan command runs it.
ScanTiming scan(db::Connection& conn, const fs::path& root) {
  const std::string path = root.string();
  const std::int64_t drive =
      db::get_or_create_drive(conn, path, repository::identity_for_new_drive(path));
  const std::int64_t scan_id = db::create_scan(conn, drive, path);
  ScanTiming timing;
  MemoryWatch memory;
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  pipeline::ThreadedPipelineOrchestrator orchestrator(conn, models::ScanConfig{});
  orchestrator.start(path, drive, scan_id);
  timing.result = orchestrator.wait();
  timing.seconds = bench::seconds_since(start);
  timing.cpu_seconds = cpu_seconds() - cpu_start;
  memory.stop();
  timing.peak_resident_mb = memory.peak_resident_mb();
  timing.peak_anonymous_mb = memory.peak_anonymous_mb();
  return timing;
}

// A fresh catalog in `dir`, with the standard settings and schema.
db::Connection open_catalog(const fs::path& dir) {
  fs::create_directories(dir);
  db::Connection conn = db::open_db(dir / "lumatrove.db");
  db::apply_schema(conn);
  return conn;
}

// Seconds `argv_head` takes over every file, in batches; nothing when a run failed.
std::optional<double> run_over(const std::vector<std::string>& argv_head, const Tree& tree) {
  util::RunOptions options;
  options.timeout_secs = 3600;
  options.max_stdout_bytes = 1024;  // the digests themselves are not needed
  const auto start = Clock::now();
  for (std::size_t at = 0; at < tree.count; at += kPeerBatch) {
    std::vector<std::string> argv = argv_head;
    const std::size_t end = std::min(tree.count, at + kPeerBatch);
    for (std::size_t i = at; i < end; ++i) argv.push_back(tree.path_of(i));
    const util::RunResult run = util::run_process(argv, options);
    if (!run.ok()) {
      std::printf("  %s failed: %s\n", argv_head[0].c_str(), run.stderr_text.c_str());
      return std::nullopt;
    }
  }
  return bench::seconds_since(start);
}

// b3sum on one thread plus sha256sum: the bytes hashed twice, as the scan hashes them.
std::optional<double> hashing_floor(const Tree& tree) {
  if (!tools::find_tool("b3sum") || !tools::find_tool("sha256sum")) return std::nullopt;
  const auto b3 = run_over({"b3sum", "--num-threads", "1"}, tree);
  const auto sha = run_over({"sha256sum"}, tree);
  if (!b3 || !sha) return std::nullopt;
  return *b3 + *sha;
}

// Runs `part` in a child process and waits for it, handing back the number it answers (nothing
// when it answers none or the child fails), so that each part's figures start from a fresh
// process: freed memory an earlier run leaves to the allocator would otherwise count as the next
// run's peak. Runs `part` here when no child can be made.
std::optional<double> in_child(const std::function<std::optional<double>()>& part) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return part();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return part();
  }
  if (pid == 0) {
    close(fds[0]);
    const double value = part().value_or(-1);
    std::fflush(stdout);
    const ssize_t wrote = write(fds[1], &value, sizeof value);
    _exit(wrote == static_cast<ssize_t>(sizeof value) ? 0 : 1);
  }
  close(fds[1]);
  double value = -1;
  const ssize_t got = read(fds[0], &value, sizeof value);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof value) || value < 0) return std::nullopt;
  return value;
}

// The catalog's full-text rows indexed again into a fresh full-text table without prefix indexes
// (the plain FTS5 table over the same seven columns and tokenizer), on one connection in one
// transaction: the floor that the catalog's single writer puts under a first scan, whatever the
// stages do around it. Call it through in_child(), so that its memory is not counted as the
// scans'. Nothing when it fails.
std::optional<double> fulltext_floor(const fs::path& catalog, const fs::path& dir) {
  try {
    fs::create_directories(dir);
    db::Connection conn = db::open_db(dir / "fulltext.db");
    conn.execute("ATTACH DATABASE ? AS src", {catalog.string()});
    conn.execute_script(
        "CREATE VIRTUAL TABLE main.copy USING fts5(file_id UNINDEXED, filename, extracted_text, "
        "title, author, insight_text, gps_location, tokenize = 'porter unicode61')");
    // Merged as the catalog's own table is.
    const Json automerge = conn.scalar("SELECT v FROM src.fts_index_config WHERE k = 'automerge'");
    if (automerge.is_number_integer()) {
      conn.execute("INSERT INTO main.copy (copy, rank) VALUES ('automerge', ?)", {automerge});
      conn.commit();
    }
    const auto start = Clock::now();
    conn.execute(
        "INSERT INTO main.copy (rowid, file_id, filename, extracted_text, title, author, "
        "insight_text, gps_location) SELECT rowid, file_id, filename, extracted_text, title, "
        "author, insight_text, gps_location FROM src.fts_index");
    conn.commit();
    const double seconds = bench::seconds_since(start);
    conn.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return seconds;
  } catch (const std::exception& e) {
    std::printf("  full-text floor failed: %s\n", e.what());
    return std::nullopt;
  }
}

// The catalog's size over the bytes of text its full-text table holds, once its write-ahead log
// is checkpointed into it (the log is emptied at every checkpoint; the file is what stays).
double catalog_over_text(db::Connection& conn, const fs::path& catalog) {
  const Json text = conn.scalar(
      "SELECT COALESCE(SUM(length(CAST(filename AS BLOB)) + "
      "COALESCE(length(CAST(extracted_text AS BLOB)), 0) + COALESCE(length(CAST(title AS BLOB)), "
      "0) "
      "+ COALESCE(length(CAST(author AS BLOB)), 0) + COALESCE(length(CAST(insight_text AS BLOB)), "
      "0) + COALESCE(length(CAST(gps_location AS BLOB)), 0)), 0) FROM fts_index");
  conn.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
  std::error_code ec;
  const auto bytes = static_cast<double>(fs::file_size(catalog, ec));
  const double held = text.is_number() ? text.get<double>() : 0.0;
  return held > 0 && !ec ? bytes / held : 0.0;
}

// Where the catalog's bytes are, by the pages each table and index takes (SQLite's dbstat table):
// the metadata rows (the extracted text is kept there), the full-text table's own copy of its
// rows, its index, everything else, and the freed pages. Nothing when dbstat is not built in.
void print_catalog_parts(db::Connection& conn) {
  try {
    double metadata = 0, rows = 0, index = 0, other = 0;
    conn.for_each("SELECT name, SUM(pgsize) AS bytes FROM dbstat GROUP BY name", {},
                  [&](const Row& row) {
                    const std::string name = row["name"].get<std::string>();
                    const double bytes = row["bytes"].get<double>();
                    if (name == "file_metadata") {
                      metadata += bytes;
                    } else if (name == "fts_index_content") {
                      rows += bytes;
                    } else if (name.rfind("fts_index_", 0) == 0) {
                      index += bytes;
                    } else {
                      other += bytes;
                    }
                  });
    const Json freed = conn.scalar("PRAGMA freelist_count");
    const Json page = conn.scalar("PRAGMA page_size");
    std::printf(
        "  catalog parts: file_metadata %.1f MB, full-text rows %.1f MB, full-text index %.1f MB, "
        "other tables and indexes %.1f MB, freed pages %.1f MB\n",
        metadata / 1e6, rows / 1e6, index / 1e6, other / 1e6,
        freed.get<double>() * page.get<double>() / 1e6);
  } catch (const std::exception& e) {
    std::printf("  catalog parts: not measured (%s)\n", e.what());
  }
}

double mb(std::int64_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

const char* verdict(bool ok) {
  return ok ? "meets" : "MISSES";
}

void print_scan(const std::string& what, const ScanTiming& t, std::size_t files,
                std::int64_t bytes) {
  std::printf(
      "%-30s %8zu files  %8.2f s  %9.0f files/s  %7.1f MB/s  cpu %7.2f s  peak %6.1f MB (%6.1f MB "
      "anon)  status %s\n",
      what.c_str(), files, t.seconds, static_cast<double>(files) / t.seconds, mb(bytes) / t.seconds,
      t.cpu_seconds, t.peak_resident_mb, t.peak_anonymous_mb,
      t.result ? t.result->status.c_str() : "none");
}

void print_peer(const std::string& what, const bench::PeerRun& run, std::size_t files,
                double ours) {
  std::printf("%-30s %8zu files  %8.2f s  %9.0f files/s  peak %6.1f MB  (ours / its time: %.2f)\n",
              what.c_str(), files, run.seconds, static_cast<double>(files) / run.seconds,
              run.peak_resident_mb, ours / run.seconds);
}

struct SmallSize {
  std::int64_t count = 0;
  std::int64_t max_kib = 64;
};

struct Options {
  std::vector<SmallSize> small;
  std::int64_t n_large = 50;
  std::int64_t large_mib = 50;
  std::int64_t part = 10000;
  bool peers = true;
  std::string base;
};

// The small-file runs of one size: first scan, peers, unchanged rescan, and the part beside
// recollindex. Prints the aims it meets or misses.
void bench_small(const fs::path& work, const SmallSize& size, const Options& options) {
  const std::string label = std::to_string(size.count) + " files";
  std::printf("== %lld small files of 1-%lld KiB\n", static_cast<long long>(size.count),
              static_cast<long long>(size.max_kib));
  const Tree small = make_small_tree(work / "small", size.count, size.max_kib, options.part);
  std::printf("tree: %.1f MB\n", mb(small.bytes));

  db::Connection conn = open_catalog(work / "catalog");
  const ScanTiming first = scan(conn, small.root);
  print_scan("first scan:", first, small.count, small.bytes);
  std::optional<double> fulltext = in_child(
      [&] { return fulltext_floor(work / "catalog" / "lumatrove.db", work / "fulltext"); });
  if (fulltext) {
    std::printf("%-30s %8zu files  %8.2f s  %9.0f files/s  (ours / its time: %.2f)\n",
                "  plain full-text insert:", small.count, *fulltext,
                static_cast<double>(small.count) / *fulltext, first.seconds / *fulltext);
  }
  const double size_ratio = catalog_over_text(conn, work / "catalog" / "lumatrove.db");
  print_catalog_parts(conn);
  if (options.peers) {
    if (const auto floor = hashing_floor(small)) {
      std::printf("%-30s %8zu files  %8.2f s  %9.0f files/s  %7.1f MB/s\n",
                  "  b3sum -t1 + sha256sum:", small.count, *floor,
                  static_cast<double>(small.count) / *floor, mb(small.bytes) / *floor);
    }
    if (!tools::find_tool("jdupes")) {
      std::printf("  jdupes: not installed, no comparison\n");
    } else if (const auto jd = bench::run_peer({"jdupes", "-r", "-q", small.root.string()},
                                               {.sample_memory = true})) {
      // jdupes exits non-zero when it finds duplicates; a run counts either way.
      print_peer("  jdupes -r:", *jd, small.count, first.seconds);
      bench::figure("first scan, " + label, first.seconds, "s", "jdupes -r", jd->seconds);
    }
  }
  const ScanTiming again = scan(conn, small.root);
  print_scan("unchanged rescan:", again, small.count, small.bytes);
  conn.close();

  // The first part of the tree, scanned into a catalog of its own beside recollindex.
  const fs::path part_root = small.root / "p0";
  const auto part_files = static_cast<std::size_t>(std::min(size.count, options.part));
  std::int64_t part_bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(part_root)) {
    if (entry.is_regular_file()) part_bytes += static_cast<std::int64_t>(entry.file_size());
  }
  db::Connection part_conn = open_catalog(work / "part-catalog");
  const ScanTiming part = scan(part_conn, part_root);
  part_conn.close();
  print_scan("part, first scan:", part, part_files, part_bytes);
  if (options.peers) {
    if (!tools::find_tool("recollindex")) {
      std::printf("  recollindex: not installed (Debian package recollcmd), no comparison\n");
    } else {
      // Its default settings, with the part as the only folder to index.
      const fs::path confdir = work / "recoll";
      fs::create_directories(confdir);
      std::ofstream(confdir / "recoll.conf") << "topdirs = " << part_root.string() << "\n";
      if (const auto rc =
              bench::run_peer({"recollindex", "-c", confdir.string()}, {.sample_memory = true})) {
        if (rc->exit_code != 0) std::printf("  recollindex exited with %d\n", rc->exit_code);
        print_peer("  recollindex:", *rc, part_files, part.seconds);
      }
    }
  }

  const double first_rate = static_cast<double>(small.count) / first.seconds;
  const double rescan_rate = static_cast<double>(small.count) / again.seconds;
  const double anon = std::max(first.peak_anonymous_mb, again.peak_anonymous_mb);
  std::printf("aims at %s:\n", label.c_str());
  std::printf("  first scan >= 3,000 files/s: %.0f  %s\n", first_rate, verdict(first_rate >= 3000));
  std::printf("  unchanged rescan >= 30,000 files/s: %.0f  %s\n", rescan_rate,
              verdict(rescan_rate >= 30000));
  if (fulltext) {
    const double ratio = first.seconds / *fulltext;
    std::printf("  first scan within 1.3x of the plain full-text insert: %.2fx  %s\n", ratio,
                verdict(ratio <= 1.3));
    bench::figure("first scan, " + label, first.seconds, "s", "plain full-text insert", *fulltext);
  }
  std::printf("  catalog at most 3x the text it holds: %.2fx  %s\n", size_ratio,
              verdict(size_ratio <= 3.0));
  bench::figure("first scan rate, " + label, first_rate, "files/s", "aim", 3000);
  bench::figure("unchanged rescan rate, " + label, rescan_rate, "files/s", "aim", 30000);
  bench::figure("catalog over its text, " + label, size_ratio, "x", "aim", 3.0);
  std::printf("  peak anonymous memory < 200 MB: %.1f MB  %s\n\n", anon, verdict(anon < 200));

  std::error_code ec;
  fs::remove_all(small.root, ec);
  fs::remove_all(work / "catalog", ec);
  fs::remove_all(work / "part-catalog", ec);
  fs::remove_all(work / "recoll", ec);
}

void bench_large(const fs::path& work, const Options& options) {
  std::printf("== %lld large files of %lld MiB\n", static_cast<long long>(options.n_large),
              static_cast<long long>(options.large_mib));
  const Tree large = make_large_tree(work / "large", options.n_large, options.large_mib);
  db::Connection conn = open_catalog(work / "catalog");
  const ScanTiming first = scan(conn, large.root);
  conn.close();
  print_scan("first scan:", first, large.count, large.bytes);
  if (options.peers) {
    if (const auto floor = hashing_floor(large)) {
      std::printf("%-30s %8zu files  %8.2f s  %9.1f files/s  %7.1f MB/s\n",
                  "  b3sum -t1 + sha256sum:", large.count, *floor,
                  static_cast<double>(large.count) / *floor, mb(large.bytes) / *floor);
      const double ratio = first.seconds / *floor;
      std::printf("aims for large files:\n  within 1.3x of the hashing floor: %.2fx  %s\n\n", ratio,
                  verdict(ratio <= 1.3));
    }
    if (tools::find_tool("jdupes")) {
      if (const auto jd = bench::run_peer({"jdupes", "-r", "-q", large.root.string()},
                                          {.sample_memory = true})) {
        print_peer("  jdupes -r:", *jd, large.count, first.seconds);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(large.root, ec);
  fs::remove_all(work / "catalog", ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show up as they come, also in a log file
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--no-peers") {
      options.peers = false;
    } else if (arg == "--small" && has_value) {
      const std::string value = argv[++i];
      SmallSize size;
      size.count = std::max<std::int64_t>(1, std::atoll(value.c_str()));
      if (const auto colon = value.find(':'); colon != std::string::npos) {
        size.max_kib = std::max<std::int64_t>(2, std::atoll(value.c_str() + colon + 1));
      }
      options.small.push_back(size);
    } else if (arg == "--large" && has_value) {
      options.n_large = std::max<std::int64_t>(0, std::atoll(argv[++i]));
    } else if (arg == "--large-mib" && has_value) {
      options.large_mib = std::max<std::int64_t>(1, std::atoll(argv[++i]));
    } else if (arg == "--part" && has_value) {
      options.part = std::max<std::int64_t>(500, std::atoll(argv[++i]));
    } else if (arg == "--dir" && has_value) {
      options.base = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--small N[:KIB]]... [--large N] [--large-mib N] [--part N] "
                   "[--no-peers] [--dir PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  if (options.small.empty()) options.small = {{100000, 64}, {1000000, 16}};

  std::string templ = ((options.base.empty() ? fs::temp_directory_path() : fs::path(options.base)) /
                       "lt-scan-bench-XXXXXX")
                          .string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = templ;
  std::printf("working in %s\n\n", work.c_str());
  for (const SmallSize& size : options.small) {
    in_child([&] {
      bench_small(work, size, options);
      return std::optional<double>{};
    });
  }
  if (options.n_large > 0) {
    in_child([&] {
      bench_large(work, options);
      return std::optional<double>{};
    });
  }

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
