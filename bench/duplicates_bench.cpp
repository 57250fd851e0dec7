// Duplicates benchmark: a first `lumatrove scan` of a tree with many duplicate pairs into a fresh
// catalog, beside `jdupes -r` and `rdfind` on the same tree, interleaved round by round. Each run
// must find the same groups (the same sets of paths) and the same wasted bytes; the figures are
// the fastest round of each, with the machine's load at the start and the end.
//
// Usage: duplicates_bench [--files N] [--pairs N] [--max-kib N] [--rounds N] [--text] [--dir PATH]
//                         [--program PATH]
// Defaults: 20,000 binary files of 1-16 KiB (with --text, half are text), 4,000 of them copies of
// others in another folder, 3 rounds. The tree, the catalogs and the peers' outputs live in a
// temporary folder that is removed afterwards; nothing outside it is touched.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/made_up_words.h"
#include "bench/peer_run.h"
#include "bench/timing.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/duplicate_queries.h"
#include "lumatrove/system/tools.h"

namespace fs = std::filesystem;
using namespace lumatrove;
namespace bench = lumatrove::bench;

namespace {

constexpr std::int64_t kKiB = 1024;

// A set of groups, each the sorted paths of its members, and the bytes that keeping one copy of
// each group would free.
struct Groups {
  std::set<std::vector<std::string>> sets;
  std::int64_t wasted = 0;
  std::size_t members() const {
    std::size_t n = 0;
    for (const auto& g : sets) n += g.size();
    return n;
  }
};

std::int64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

void add_group(Groups& out, std::vector<std::string> members) {
  if (members.size() < 2) return;
  std::sort(members.begin(), members.end());
  out.wasted += static_cast<std::int64_t>(members.size() - 1) * size_of(members.front());
  out.sets.insert(std::move(members));
}

// `files` files in folders of 500 under root/unique; the last `pairs` of them are copies, under
// root/copies, of files spread over the rest. Every size differs enough that sizes alone rarely
// pair files up.
std::int64_t make_tree(const fs::path& root, std::int64_t files, std::int64_t pairs,
                       std::int64_t max_kib, bool text) {
  bench::Bytes rng(20000);
  std::string buf;
  std::int64_t bytes = 0;
  const std::int64_t originals = files - pairs;
  auto path_of = [&](std::int64_t i) {
    const bool copy = i >= originals;
    return root / (copy ? "copies" : "unique") / ("d" + std::to_string(i / 500)) /
           ("f" + std::to_string(i) + (text && i % 2 == 0 ? ".txt" : ".bin"));
  };
  for (std::int64_t i = 0; i < files; ++i) {
    const fs::path path = path_of(i);
    if (i % 500 == 0 || i == originals) fs::create_directories(path.parent_path());
    if (i >= originals) {
      // Copy j of the original at j * originals / pairs, with the original's extension.
      const std::int64_t j = i - originals;
      const fs::path source = path_of(j * originals / pairs);
      fs::path target = path;
      target.replace_extension(source.extension());
      fs::copy_file(source, target);
      bytes += static_cast<std::int64_t>(fs::file_size(target));
      continue;
    }
    const auto size = static_cast<std::size_t>(kKiB + rng.next() % ((max_kib - 1) * kKiB + 1));
    if (text && i % 2 == 0) {
      rng.fill_text(buf, size);
    } else {
      rng.fill(buf, size);
    }
    std::ofstream(path, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(size));
    bytes += static_cast<std::int64_t>(size);
  }
  return bytes;
}

// jdupes prints each group's paths one a line, groups apart by an empty line.
Groups read_jdupes(const fs::path& out) {
  Groups groups;
  std::ifstream in(out);
  std::string line;
  std::vector<std::string> members;
  while (std::getline(in, line)) {
    if (line.empty()) {
      add_group(groups, std::move(members));
      members.clear();
    } else {
      members.push_back(line);
    }
  }
  add_group(groups, std::move(members));
  return groups;
}

// rdfind's results file: "duptype id depth size device inode priority name", the members of one
// group sharing the id up to its sign.
Groups read_rdfind(const fs::path& results) {
  std::map<long long, std::vector<std::string>> by_id;
  std::ifstream in(results);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string type, depth, size, device, inode, priority;
    long long id = 0;
    fields >> type >> id >> depth >> size >> device >> inode >> priority;
    std::string name;
    std::getline(fields, name);
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    by_id[std::llabs(id)].push_back(name);
  }
  Groups groups;
  for (auto& [id, members] : by_id) add_group(groups, std::move(members));
  return groups;
}

// The catalog's live groups, by their members' paths; `stated` gets the wasted bytes the catalog
// itself states for them.
Groups read_catalog(const fs::path& catalog, std::int64_t& stated) {
  Groups groups;
  stated = 0;
  db::Connection conn = db::open_db(catalog);
  for (const auto& group : db::collect_duplicate_groups_classified(conn)) {
    stated += group.wasted_bytes;
    const auto detail = db::get_duplicate_group_detail(conn, group.group_id);
    if (!detail) continue;
    std::vector<std::string> members;
    for (const auto& m : detail->members) {
      if (m.status != "removed") members.push_back(m.path);
    }
    add_group(groups, std::move(members));
  }
  conn.close();
  return groups;
}

double load_now() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Options {
  std::int64_t files = 20000;
  std::int64_t pairs = 4000;
  std::int64_t max_kib = 16;
  int rounds = 3;
  bool text = false;
  std::string base;
  std::string program;  // the lumatrove program to time; empty: the one beside this benchmark
};

}  // namespace

namespace {

int run_bench(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--files" && has_value) {
      o.files = std::max<std::int64_t>(2, std::atoll(argv[++i]));
    } else if (arg == "--pairs" && has_value) {
      o.pairs = std::max<std::int64_t>(1, std::atoll(argv[++i]));
    } else if (arg == "--max-kib" && has_value) {
      o.max_kib = std::max<std::int64_t>(2, std::atoll(argv[++i]));
    } else if (arg == "--rounds" && has_value) {
      o.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--text") {
      o.text = true;
    } else if (arg == "--dir" && has_value) {
      o.base = argv[++i];
    } else if (arg == "--program" && has_value) {
      o.program = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--files N] [--pairs N] [--max-kib N] [--rounds N] [--text] [--dir PATH] "
          "[--program PATH]\n",
          argv[0]);
      return 2;
    }
  }
  o.pairs = std::min(o.pairs, o.files / 2);
  const fs::path exe =
      o.program.empty() ? fs::canonical(fs::path(argv[0])).parent_path().parent_path() / "lumatrove"
                        : fs::absolute(o.program);
  if (!fs::exists(exe)) {
    std::fprintf(stderr, "lumatrove executable not found at %s\n", exe.c_str());
    return 1;
  }
  std::string templ =
      ((o.base.empty() ? fs::temp_directory_path() : fs::path(o.base)) / "lt-dupes-bench-XXXXXX")
          .string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = templ;
  // The folder this run made goes however the run ends, a failure that throws included.
  struct RemoveWork {
    fs::path dir;
    ~RemoveWork() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_work{work};
  const fs::path root = work / "tree";
  std::printf("working in %s\n", work.c_str());
  const std::int64_t bytes = make_tree(root, o.files, o.pairs, o.max_kib, o.text);
  std::printf("tree: %lld %s files of 1-%lld KiB, %lld of them copies, %.1f MB\n",
              static_cast<long long>(o.files), o.text ? "text and binary" : "binary",
              static_cast<long long>(o.max_kib), static_cast<long long>(o.pairs),
              static_cast<double>(bytes) / 1e6);

  // The scan's home and data folder sit in the work folder, so no log or setting lands elsewhere.
  fs::create_directories(work / "home");
  const std::vector<std::string> env = {"HOME=" + (work / "home").string(),
                                        "LUMATROVE_DATA_DIR=" + (work / "home" / "data").string()};
  const bool have_jdupes = tools::find_tool("jdupes").has_value();
  const bool have_rdfind = tools::find_tool("rdfind").has_value();
  if (!have_jdupes) std::printf("jdupes: not installed (Debian package jdupes), no comparison\n");
  if (!have_rdfind) std::printf("rdfind: not installed (Debian package rdfind), no comparison\n");

  std::optional<double> best_ours, best_jdupes, best_rdfind;
  auto keep_best = [](std::optional<double>& best, double s) {
    best = best ? std::min(*best, s) : s;
  };
  bool agree = true;
  bool failed = false;
  const double load_start = load_now();
  std::printf("load at start: %.1f\n", load_start);
  for (int round = 0; round < o.rounds && !failed; ++round) {
    std::optional<Groups> ours, jd, rd;
    // The order turns each round so that no tool always runs first or last.
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;
      if (which == 0) {
        const fs::path catalog_dir = work / ("catalog-" + std::to_string(round));
        fs::create_directories(catalog_dir);
        const fs::path catalog = catalog_dir / "lumatrove.db";
        const auto r = bench::run_peer(
            {exe.string(), "scan", "--quiet", "--db", catalog.string(), root.string()},
            {.env = env, .out_path = work / "scan.out", .err_path = work / "scan.err"});
        if (!r || r->exit_code != 0) {
          std::ifstream err(work / "scan.err");
          std::printf("lumatrove scan failed (exit %d): %s\n", r ? r->exit_code : -1,
                      std::string(std::istreambuf_iterator<char>(err), {}).c_str());
          failed = true;
          break;
        }
        std::int64_t stated = 0;
        ours = read_catalog(catalog, stated);
        keep_best(best_ours, r->seconds);
        std::printf("round %d  lumatrove scan:  %7.2f s  %5zu groups  %6zu members  %lld wasted\n",
                    round + 1, r->seconds, ours->sets.size(), ours->members(),
                    static_cast<long long>(ours->wasted));
        if (stated != ours->wasted) {
          agree = false;
          std::printf("round %d  THE CATALOG STATES %lld wasted bytes\n", round + 1,
                      static_cast<long long>(stated));
        }
        fs::remove_all(catalog_dir);
      } else if (which == 1 && have_jdupes) {
        const auto r =
            bench::run_peer({"jdupes", "-r", "-q", root.string()},
                            {.out_path = work / "jdupes.out", .err_path = work / "jdupes.err"});
        if (!r) continue;
        jd = read_jdupes(work / "jdupes.out");
        keep_best(best_jdupes, r->seconds);
        std::printf("round %d  jdupes -r:       %7.2f s  %5zu groups  %6zu members  %lld wasted\n",
                    round + 1, r->seconds, jd->sets.size(), jd->members(),
                    static_cast<long long>(jd->wasted));
      } else if (which == 2 && have_rdfind) {
        const fs::path results = work / "rdfind-results.txt";
        const auto r = bench::run_peer(
            {"rdfind", "-dryrun", "true", "-outputname", results.string(), root.string()},
            {.out_path = work / "rdfind.out", .err_path = work / "rdfind.err"});
        if (!r) continue;
        rd = read_rdfind(results);
        keep_best(best_rdfind, r->seconds);
        std::printf("round %d  rdfind:          %7.2f s  %5zu groups  %6zu members  %lld wasted\n",
                    round + 1, r->seconds, rd->sets.size(), rd->members(),
                    static_cast<long long>(rd->wasted));
      }
    }
    for (const auto* peer : {&jd, &rd}) {
      if (*peer && ours && ((*peer)->sets != ours->sets || (*peer)->wasted != ours->wasted)) {
        agree = false;
        std::printf("round %d  GROUPS DIFFER: %s found %zu groups, %lld wasted\n", round + 1,
                    peer == &jd ? "jdupes" : "rdfind", (*peer)->sets.size(),
                    static_cast<long long>((*peer)->wasted));
      }
    }
  }
  const double load_end = load_now();
  std::printf("load at end: %.1f\n", load_end);
  std::printf("groups and wasted bytes: %s\n", agree ? "the same in every run" : "DIFFER");
  if (best_ours && best_jdupes) {
    const double ratio = *best_ours / *best_jdupes;
    std::printf("first scan over jdupes -r (fastest rounds): %.2fx  aim at most 4x: %s\n", ratio,
                ratio <= 4.0 ? "meets" : "MISSES");
    bench::figure("duplicates first scan, " + std::to_string(o.files) + " files", *best_ours, "s",
                  "jdupes -r", *best_jdupes);
  }
  if (best_ours && best_rdfind) {
    std::printf("first scan over rdfind (fastest rounds): %.2fx\n", *best_ours / *best_rdfind);
    bench::figure("duplicates first scan, " + std::to_string(o.files) + " files", *best_ours, "s",
                  "rdfind", *best_rdfind);
  }
  return agree && !failed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // every line shows up as it comes, also in a file
  try {
    return run_bench(argc, argv);
  } catch (const std::exception& e) {
    // Caught here so that the work folder is removed on the way out.
    std::printf("duplicates benchmark failed: %s\n", e.what());
    return 1;
  }
}
