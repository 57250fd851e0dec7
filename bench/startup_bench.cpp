// Start-up as the user meets it, process start included: `lumatrove --version` beside
// `plocate --version`, a plain `lumatrove search` and `search --unified` over a 10,000-file catalog
// beside `recollq` (recoll's text-mode query, `recoll -t -q`) and `plocate` over the same files,
// and the time until `lumatrove serve` and `lumatrove-app` answer /health. The commands run
// interleaved, round after round, and the medians are compared. A peer that is not installed is
// skipped with a message (Debian packages plocate and recollcmd).
//
// Usage: startup_bench [--rounds N] [--files N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_load.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/system/tools.h"

namespace fs = std::filesystem;
using namespace lumatrove;
using Clock = std::chrono::steady_clock;

// Handed to posix_spawnp in run_ms, so each timed command inherits the HOME, data and XDG folders
// that main sets before it starts the first one.
extern char** environ;

namespace {

// The ten words the files are named and filled with; the searches ask for two of them.
constexpr const char* kWords[] = {"harbour", "meadow", "lantern", "quartz", "violet",
                                  "canyon",  "pebble", "orchard", "ember",  "glacier"};

// Runs `args` with no input and no output; the wall time in milliseconds, or nothing when it
// cannot start or does not exit 0.
std::optional<double> run_ms(const std::vector<std::string>& args) {
  // The child opens /dev/null on descriptors 0, 1 and 2 itself, which keeps its output out of the
  // report and gives a command that reads its input an immediate end of file.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // These pointers borrow the strings in `args`, which therefore has to stay unchanged until
  // posix_spawnp has returned. The null pushed after the loop marks the end of the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Taken after the set-up above, so that only the spawn, the program's run and the wait for its
  // exit are counted.
  const auto start = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  // A signal can interrupt the wait. Without the retry `status` would still be 0, which reads as a
  // clean exit, and the time would be taken while the program still runs.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ms;
}

// Milliseconds from the start of `args` until GET /health on `port` answers 200; the program is
// stopped afterwards. Nothing when it never answers.
std::optional<double> ready_ms(const std::vector<std::string>& args, std::uint16_t port,
                               const fs::path& log) {
  // Taken before the spawn, so that process creation counts as part of the start-up.
  const auto start = Clock::now();
  const pid_t pid = bench::spawn(args, log);
  if (pid <= 0) return std::nullopt;
  std::optional<double> ms;
  const auto deadline = start + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    // Any other status counts as not ready yet, including whatever a request gives while nothing
    // listens on the port.
    if (bench::request(port, "/health").status == 200) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    // The pause sets the resolution: readiness may be noticed about 2 ms, plus one request, after
    // it is reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Reached on success and on timeout alike, so no server is left running beside the next
  // measurement.
  bench::stop(pid);
  return ms;
}

// Sorts its own copy, so the caller's times keep their round order. An even count gives the upper
// of the two middle values: 4 times give the third smallest, 15 give the eighth. An empty list
// gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// One command line with a time for each round it completed. `failed` is set at the first failure
// and stays set; the command is then neither run again nor reported, whatever `ms` already holds.
struct Measured {
  std::string label;
  std::vector<std::string> args;
  std::vector<double> ms;
  bool failed = false;
};

// The tree the peers index and the catalog records: `count` small text files over 100 folders,
// each named for and holding two of the words.
void write_tree(const fs::path& root, int count) {
  // The last two digits of `i` pick the words: 37 gives folder37/orchard_quartz_37.txt, from
  // kWords[7] and kWords[3]. Every pair of words thus comes up once in each 100 files.
  for (int i = 0; i < count; ++i) {
    const fs::path folder = root / ("folder" + std::to_string(i % 100));
    // The first 100 values of `i` name 100 different folders, so later files find theirs already
    // made.
    if (i < 100) fs::create_directories(folder);
    const std::string first = kWords[i % 10];
    const std::string second = kWords[(i / 10) % 10];
    std::ofstream(folder / (first + "_" + second + "_" + std::to_string(i) + ".txt"))
        << first << " " << second << " note number " << i << "\n";
  }
}

// The catalog of the same files, as a scan leaves a text file: name, path and extracted text.
void write_catalog(const fs::path& db_path, const fs::path& root) {
  db::Connection conn = db::open_db(db_path);
  db::apply_schema(conn);
  // The drive and the scan come first because every file row carries both ids.
  const std::int64_t drive = db::get_or_create_drive(conn, root.string(), {});
  const std::int64_t scan = db::create_scan(conn, drive, root.string());
  std::vector<db::Params> rows, texts;
  std::int64_t id = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& path = entry.path();
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Ids are given out here, not by the database, so that the text rows can name their file
    // before either table is written.
    ++id;
    rows.push_back({id, drive, scan, path.string(), path.filename().string(), ".txt",
                    static_cast<std::int64_t>(text.size()), Json(1700000000 + id), "document",
                    "text/plain", "extracted"});
    texts.push_back({id, text});
  }
  conn.execute_many(
      "INSERT INTO files (id, drive_id, scan_id, path, filename, extension, size_bytes,"
      " modified_at, handler, mime_type, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      rows);
  conn.execute_many("INSERT INTO file_metadata (file_id, extracted_text) VALUES (?, ?)", texts);
  // Indexing is handed only an id, so the file and text rows have to be in the catalog before this
  // loop.
  for (const std::int64_t id : conn.integer_column("SELECT id FROM files ORDER BY id")) {
    db::index_file_text(conn, id);
  }
  conn.commit();
}

// Prints nothing when either side has no usable median. Medians of 9 ms and 4 ms give 2.25x, which
// meets an aim of 3.
void print_ratio(const char* what, const Measured& ours, const Measured* peer, double aim_ratio) {
  if (!peer || peer->failed || ours.failed) return;
  const double ratio = median(ours.ms) / median(peer->ms);
  std::printf("  %-34s %.2fx %s (aim: within %.0fx) %s\n", what, ratio, peer->label.c_str(),
              aim_ratio, ratio <= aim_ratio ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  int rounds = 15;
  int files = 10000;
  // Options are read as name and value pairs. A last name without a value is ignored, and an
  // unknown name is skipped together with its value. Text that is not a number reads as 0 and is
  // raised to the minimum.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    // At least 100 files, so that every pair of words exists and the two-word query has something
    // to find.
    if (name == "--files") files = std::max(100, std::atoi(argv[i + 1]));
  }
  // Taken from the running binary and not from argv[0], which may be a bare name found through
  // PATH. The programs are looked for one folder above the benchmark's own.
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const std::string lumatrove = (build / "lumatrove").string();
  const std::string app = (build / "lumatrove-app").string();

  const fs::path work = fs::temp_directory_path() / ("startup-bench-" + std::to_string(getpid()));
  const fs::path root = work / "files";
  const fs::path data = work / "data";
  // The folder has to exist before the catalog is created in it. lumatrove-app is started without
  // --db, so the environment set below is all it is told about where the data lies.
  fs::create_directories(data);
  ::setenv("HOME", work.c_str(), 1);
  ::setenv("LUMATROVE_DATA_DIR", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work / "share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
  write_tree(root, files);
  const fs::path catalog = data / "lumatrove.db";
  write_catalog(catalog, root);
  std::printf("startup_bench: %d files, %d interleaved rounds, medians in ms\n", files, rounds);

  // "quartz orchard": both words stand in the files whose number ends in 37 or 73, 200 of the
  // default 10,000.
  const std::string query = std::string(kWords[3]) + " " + kWords[7];
  std::vector<Measured> commands = {
      {"lumatrove --version", {lumatrove, "--version"}},
      {"lumatrove search", {lumatrove, "search", query, "--db", catalog.string()}},
      {"lumatrove search --unified",
       {lumatrove, "search", query, "--unified", "--db", catalog.string()}},
  };
  // Positions in `commands`, kept instead of pointers because push_back may move the elements. 0
  // can mean "no such peer" since that place is held by lumatrove --version.
  std::size_t plocate_version = 0, plocate_search = 0, recoll_search = 0;
  if (tools::find_tool("plocate") && tools::find_tool("updatedb")) {
    const fs::path index = work / "plocate.db";
    if (run_ms({"updatedb", "-l", "0", "-U", root.string(), "-o", index.string()})) {
      plocate_version = commands.size();
      commands.push_back({"plocate --version", {"plocate", "--version"}});
      plocate_search = commands.size();
      // Asks for one word only, which stands in 19 of every 100 file names, so this peer matches
      // more files than the two-word searches do.
      commands.push_back({"plocate", {"plocate", "-d", index.string(), kWords[3]}});
    } else {
      std::printf("  plocate: updatedb failed, no comparison\n");
    }
  } else {
    std::printf("  plocate: not installed (Debian package plocate), no comparison\n");
  }
  if (tools::find_tool("recollq") && tools::find_tool("recollindex")) {
    const fs::path confdir = work / "recoll";
    fs::create_directories(confdir);
    // The temporary stream closes at the end of the statement, so the configuration is on disk
    // before recollindex reads it.
    std::ofstream(confdir / "recoll.conf") << "topdirs = " << root.string() << "\n";
    if (run_ms({"recollindex", "-c", confdir.string()})) {
      recoll_search = commands.size();
      commands.push_back({"recollq (recoll -t -q)", {"recollq", "-c", confdir.string(), query}});
    } else {
      std::printf("  recoll: recollindex failed, no comparison\n");
    }
  } else {
    std::printf("  recoll: not installed (Debian package recollcmd), no comparison\n");
  }

  std::vector<double> serve_ms, app_ms;
  bool serve_failed = false, app_failed = false;
  // Running everything once per round spreads a slow spell of the machine over all the commands,
  // where one command's runs in a row could take all of it.
  for (int round = 0; round < rounds; ++round) {
    for (Measured& command : commands) {
      if (command.failed) continue;
      if (const auto ms = run_ms(command.args)) {
        command.ms.push_back(*ms);
      } else {
        command.failed = true;
        std::printf("  %s failed; left out\n", command.label.c_str());
      }
    }
    if (!serve_failed) {
      const std::uint16_t port = bench::free_port();
      const auto ms =
          ready_ms({lumatrove, "serve", "--port", std::to_string(port), "--db", catalog.string()},
                   port, work / "serve.log");
      // Both branches must be void for the conditional to compile, hence the cast around the
      // assignment. One failure ends the measurement for all later rounds.
      ms ? serve_ms.push_back(*ms) : void(serve_failed = true);
    }
    if (!app_failed) {
      const std::uint16_t port = bench::free_port();
      const auto ms =
          ready_ms({app, "--port", std::to_string(port), "--no-browser"}, port, work / "app.log");
      ms ? app_ms.push_back(*ms) : void(app_failed = true);
    }
  }

  for (const Measured& command : commands) {
    if (command.failed) continue;
    std::printf("  %-34s %8.1f ms\n", command.label.c_str(), median(command.ms));
  }
  // A single failed round replaces the median with the failure message, even if earlier rounds
  // gave times.
  const auto ready_line = [](const char* label, const std::vector<double>& ms, bool failed) {
    if (failed) {
      std::printf("  %-34s did not answer /health\n", label);
    } else {
      const double m = median(ms);
      std::printf("  %-34s %8.1f ms (aim: under 300 ms) %s\n", label, m,
                  m < 300.0 ? "met" : "MISSED");
    }
  };
  ready_line("serve answering /health", serve_ms, serve_failed);
  ready_line("lumatrove-app answering /health", app_ms, app_failed);
  const auto aim_line = [&](const Measured& ours, double aim) {
    if (ours.failed) return;
    const double m = median(ours.ms);
    std::printf("  %-34s %8.1f ms (aim: under %.0f ms) %s\n", ours.label.c_str(), m, aim,
                m < aim ? "met" : "MISSED");
  };
  // Positions 1 and 2 are the plain and the unified search in the initial list above. Peers are
  // only appended, so these stay valid as long as that list keeps its order.
  aim_line(commands[1], 40.0);
  aim_line(commands[2], 80.0);
  std::printf("ratios:\n");
  print_ratio("lumatrove --version /", commands[0],
              plocate_version ? &commands[plocate_version] : nullptr, 3.0);
  // Like print_ratio but without an aim, and given the peer's position, where 0 means that it was
  // not set up.
  const auto plain_ratio = [&](const char* what, const Measured& ours, std::size_t peer) {
    if (!peer || commands[peer].failed || ours.failed) return;
    std::printf("  %-34s %.2fx %s\n", what, median(ours.ms) / median(commands[peer].ms),
                commands[peer].label.c_str());
  };
  plain_ratio("lumatrove search /", commands[1], recoll_search);
  plain_ratio("lumatrove search /", commands[1], plocate_search);
  plain_ratio("lumatrove search --unified /", commands[2], recoll_search);
  std::error_code ec;
  // The error code overload keeps a failed clean-up from throwing after the figures are printed.
  // The serve and app logs go with the folder.
  fs::remove_all(work, ec);
  return 0;
}
