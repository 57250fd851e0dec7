// Scan benchmark: first scan and unchanged rescan of a generated archive through the threaded
// pipeline, each beside a peer run on the same bytes in the same run (b3sum + sha256sum as the
// hashing floor, jdupes as a duplicate finder), and the process's peak memory.
//
// Usage: scan_bench [--small N] [--large N] [--large-mib N] [--dir PATH]
// Defaults: 100,000 small files of 1-64 KiB (every tenth a copy of an earlier one) and 50 files
// of 50 MiB. The generated tree and its catalog live in a temporary folder removed afterwards.
// All timings are taken with the files in the page cache (they were just written), for ours and
// for the peers alike.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/made_up_words.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/pipeline/orchestrator.h"
#include "lumatrove/repository/volume_identity.h"
#include "lumatrove/tools.h"
#include "lumatrove/util/process.h"

namespace fs = std::filesystem;
using namespace lumatrove;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::size_t kPeerBatch = 1000;  // paths per peer invocation, well under ARG_MAX

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// xorshift64*: fast, reproducible bytes that do not compress.
class Bytes {
 public:
  explicit Bytes(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1DULL;
  }
  void fill(std::string& buf, std::size_t size) {
    buf.resize(size);
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(buf.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
  }
  // Words from a 5,000-word vocabulary, frequent ones far more often (as in real text), so text
  // files go through text extraction and the full-text index grows as it would on an archive.
  void fill_text(std::string& buf, std::size_t size) {
    static const std::vector<std::string> vocabulary = lumatrove::bench::made_up_words(5000);
    buf.clear();
    while (buf.size() < size) {
      // The product of two uniform picks favours low ranks.
      const std::size_t rank = (next() % 5000) * (next() % 5000) / 5000;
      buf += vocabulary[rank];
      buf += (next() % 12 == 0) ? '\n' : ' ';
    }
    buf.resize(size);
  }

 private:
  std::uint64_t s_;
};

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

struct Tree {
  fs::path root;
  std::vector<std::string> files;
  std::int64_t bytes = 0;
};

// `count` files of 1-64 KiB in folders of 500; half text, half binary; every tenth file a copy
// of the file five before it.
Tree make_small_tree(const fs::path& root, std::int64_t count) {
  Tree tree{root, {}, 0};
  Bytes rng(42);
  std::string buf, previous[5];
  for (std::int64_t i = 0; i < count; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(dir);
    const bool text = i % 2 == 0;
    const fs::path path = dir / ("f" + std::to_string(i) + (text ? ".txt" : ".bin"));
    if (i % 10 == 9) {
      buf = previous[i % 5];  // the file five before this one
    } else {
      const auto size = static_cast<std::size_t>(kKiB + rng.next() % (63 * kKiB + 1));
      text ? rng.fill_text(buf, size) : rng.fill(buf, size);
    }
    previous[i % 5] = buf;
    write_file(path, buf);
    tree.files.push_back(path.string());
    tree.bytes += static_cast<std::int64_t>(buf.size());
  }
  return tree;
}

Tree make_large_tree(const fs::path& root, std::int64_t count, std::int64_t mib) {
  Tree tree{root, {}, 0};
  fs::create_directories(root);
  Bytes rng(7);
  std::string chunk;
  for (std::int64_t i = 0; i < count; ++i) {
    const fs::path path = root / ("large-" + std::to_string(i) + ".bin");
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t m = 0; m < mib; ++m) {
      rng.fill(chunk, static_cast<std::size_t>(kMiB));
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    tree.files.push_back(path.string());
    tree.bytes += mib * kMiB;
  }
  return tree;
}

struct ScanTiming {
  double seconds = 0;
  std::optional<pipeline::RunResult> result;
};

// One threaded scan of `root` into the catalog, as the scan command runs it.
ScanTiming scan(db::Connection& conn, const fs::path& root) {
  const std::string path = root.string();
  const std::int64_t drive =
      db::get_or_create_drive(conn, path, repository::identity_for_new_drive(path));
  const std::int64_t scan_id = db::create_scan(conn, drive, path);
  ScanTiming timing;
  const auto start = Clock::now();
  pipeline::ThreadedPipelineOrchestrator orchestrator(conn, models::ScanConfig{});
  orchestrator.start(path, drive, scan_id);
  timing.result = orchestrator.wait();
  timing.seconds = seconds_since(start);
  return timing;
}

// Seconds `argv_head` takes over every file, in batches; nothing when a run failed.
std::optional<double> run_over(const std::vector<std::string>& argv_head,
                               const std::vector<std::string>& files) {
  util::RunOptions options;
  options.timeout_secs = 3600;
  options.max_stdout_bytes = 1024;  // the digests themselves are not needed
  const auto start = Clock::now();
  for (std::size_t at = 0; at < files.size(); at += kPeerBatch) {
    std::vector<std::string> argv = argv_head;
    const std::size_t end = std::min(files.size(), at + kPeerBatch);
    argv.insert(argv.end(), files.begin() + static_cast<std::ptrdiff_t>(at),
                files.begin() + static_cast<std::ptrdiff_t>(end));
    const util::RunResult run = util::run_process(argv, options);
    if (!run.ok()) {
      std::printf("  %s failed: %s\n", argv_head[0].c_str(), run.stderr_text.c_str());
      return std::nullopt;
    }
  }
  return seconds_since(start);
}

// b3sum on one thread plus sha256sum: the bytes hashed twice, as the scan hashes them.
std::optional<double> hashing_floor(const std::vector<std::string>& files) {
  if (!tools::find_tool("b3sum") || !tools::find_tool("sha256sum")) return std::nullopt;
  const auto b3 = run_over({"b3sum", "--num-threads", "1"}, files);
  const auto sha = run_over({"sha256sum"}, files);
  if (!b3 || !sha) return std::nullopt;
  return *b3 + *sha;
}

std::optional<double> jdupes_time(const fs::path& root) {
  if (!tools::find_tool("jdupes")) return std::nullopt;
  util::RunOptions options;
  options.timeout_secs = 3600;
  options.max_stdout_bytes = 1024;
  const auto start = Clock::now();
  const util::RunResult run = util::run_process({"jdupes", "-r", "-q", root.string()}, options);
  if (!run.exit_code) return std::nullopt;  // jdupes exits non-zero on some finds; a run counts
  return seconds_since(start);
}

double mb(std::int64_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

const char* verdict(bool ok) {
  return ok ? "meets" : "MISSES";
}

// Peak resident memory of this process in MB.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;  // ru_maxrss is in KiB on Linux
}

// A "Name:   N kB" line of /proc/self/status in MB; -1 when absent.
double status_mb(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::atof(line.c_str() + name.size() + 1) * 1024 / 1e6;
  }
  return -1;
}

void print_scan(const char* what, const ScanTiming& t, std::size_t files, std::int64_t bytes) {
  std::printf("%-28s %8zu files  %7.2f s  %9.0f files/s  %7.1f MB/s  status %s\n", what, files,
              t.seconds, static_cast<double>(files) / t.seconds, mb(bytes) / t.seconds,
              t.result ? t.result->status.c_str() : "none");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show up as they come, also in a log file
  std::int64_t n_small = 100000, n_large = 50, large_mib = 50;
  std::string base;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--small")
      n_small = std::max<std::int64_t>(1, std::atoll(argv[i + 1]));
    else if (arg == "--large")
      n_large = std::max<std::int64_t>(0, std::atoll(argv[i + 1]));
    else if (arg == "--large-mib")
      large_mib = std::max<std::int64_t>(1, std::atoll(argv[i + 1]));
    else if (arg == "--dir")
      base = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--small N] [--large N] [--large-mib N] [--dir PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  std::string templ =
      ((base.empty() ? fs::temp_directory_path() : fs::path(base)) / "lt-scan-bench-XXXXXX")
          .string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = templ;

  std::printf("generating %lld small files of 1-64 KiB and %lld files of %lld MiB in %s...\n",
              static_cast<long long>(n_small), static_cast<long long>(n_large),
              static_cast<long long>(large_mib), work.c_str());
  const Tree small = make_small_tree(work / "small", n_small);
  const Tree large = make_large_tree(work / "large", n_large, large_mib);
  std::printf("small tree: %.1f MB; large tree: %.1f MB\n\n", mb(small.bytes), mb(large.bytes));

  fs::create_directories(work / "catalog");
  db::Connection conn = db::open_db(work / "catalog" / "lumatrove.db");
  db::apply_schema(conn);

  // Small files: the first scan against the hashing floor and jdupes, then the rescan.
  const ScanTiming small_first = scan(conn, small.root);
  print_scan("small, first scan:", small_first, small.files.size(), small.bytes);
  const auto small_floor = hashing_floor(small.files);
  if (small_floor) {
    std::printf("%-28s %8zu files  %7.2f s  %9.0f files/s  %7.1f MB/s\n",
                "  b3sum -t1 + sha256sum:", small.files.size(), *small_floor,
                static_cast<double>(small.files.size()) / *small_floor,
                mb(small.bytes) / *small_floor);
  }
  if (const auto jd = jdupes_time(small.root)) {
    std::printf("%-28s %8zu files  %7.2f s  %9.0f files/s   (ours / jdupes time: %.2f)\n",
                "  jdupes -r:", small.files.size(), *jd,
                static_cast<double>(small.files.size()) / *jd, small_first.seconds / *jd);
  }
  const ScanTiming small_again = scan(conn, small.root);
  print_scan("small, unchanged rescan:", small_again, small.files.size(), small.bytes);

  // Large files: throughput against the hashing floor over the same bytes.
  std::optional<ScanTiming> large_first;
  std::optional<double> large_floor;
  if (n_large > 0) {
    std::printf("\n");
    large_first = scan(conn, large.root);
    print_scan("large, first scan:", *large_first, large.files.size(), large.bytes);
    large_floor = hashing_floor(large.files);
    if (large_floor) {
      std::printf("%-28s %8zu files  %7.2f s  %9.1f files/s  %7.1f MB/s\n",
                  "  b3sum -t1 + sha256sum:", large.files.size(), *large_floor,
                  static_cast<double>(large.files.size()) / *large_floor,
                  mb(large.bytes) / *large_floor);
    }
    if (const auto jd = jdupes_time(large.root)) {
      std::printf("%-28s %8zu files  %7.2f s   (ours / jdupes time: %.2f)\n",
                  "  jdupes -r:", large.files.size(), *jd, large_first->seconds / *jd);
    }
  }
  // Resident now, split: the file-backed part is mostly the catalog's memory map and page cache
  // settings of the standard connection, which the kernel can reclaim.
  const double anon_now = status_mb("RssAnon"), file_now = status_mb("RssFile");
  conn.close();
  const double peak = peak_rss_mb();

  std::printf("\naims:\n");
  if (large_first && large_floor) {
    const double ratio = large_first->seconds / *large_floor;
    std::printf("  large files within 1.3x of the hashing floor: %.2fx  %s\n", ratio,
                verdict(ratio <= 1.3));
  }
  const double first_rate = static_cast<double>(small.files.size()) / small_first.seconds;
  const double rescan_rate = static_cast<double>(small.files.size()) / small_again.seconds;
  std::printf("  small-file first scan >= 3,000 files/s: %.0f  %s\n", first_rate,
              verdict(first_rate >= 3000));
  std::printf("  unchanged rescan >= 30,000 files/s: %.0f  %s\n", rescan_rate,
              verdict(rescan_rate >= 30000));
  std::printf(
      "  peak memory < 300 MB: %.1f MB  %s   (resident at the end: %.1f MB anonymous, "
      "%.1f MB file-backed)\n",
      peak, verdict(peak < 300), anon_now, file_now);

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
