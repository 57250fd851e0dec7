// A first scan of a photo folder on a busy machine beside the same scan on a quiet one, in the
// same run: `lumatrove scan` on a fresh catalog, pinned to a few processors, first alone, then
// with busy loops on those processors. Prints wall, user and system time, page faults and context
// switches of the scan and its worker processes, and the slow-down beside the one in proportion
// to the load (a scan sharing each processor with K busy loops gets at least 1/(K+1) of it).
// With --memory-percent P the scan also runs, quiet and loaded, in a memory group of its own
// (cgroup v1, as root) limited to P% of the peak the scan reached in an unlimited group, so the
// kernel reclaims the scan's page cache and mapped code while it runs; nothing outside the group
// is pressed. Each scan reads its files from disk: they are dropped from the page cache first.
// --lumatrove PATH scans with another build's program.
//   loaded_scan_bench [--dir DIR] [--photos N] [--others N] [--cpus C] [--hogs-per-cpu K]
//                     [--memory-percent P,P,...] [--lumatrove PATH] [--files DIR]
// --files DIR keeps the folder scanned in DIR (made there when missing) for the next runs.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "bench/timing.h"

namespace fs = std::filesystem;
namespace bench = lumatrove::bench;

namespace {

// A camera-like JPEG (noise over a gradient, so it does not compress to nothing) with EXIF: make,
// model, date and a GPS position.
void make_photo(const fs::path& path, int width, int height, int seed) {
  vips::VImage noise = vips::VImage::gaussnoise(
      width, height, vips::VImage::option()->set("sigma", 30)->set("mean", 110)->set("seed", seed));
  vips::VImage grad = vips::VImage::xyz(width, height)[0] / 40;
  vips::VImage rgb =
      vips::VImage::bandjoin({noise, noise + grad, grad + 60})
          .cast(VIPS_FORMAT_UCHAR)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  rgb.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 88));
  auto image = Exiv2::ImageFactory::open(path.string());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.Image.Make"] = "Canon";
  exif["Exif.Image.Model"] = "Canon EOS " + std::to_string(seed);
  exif["Exif.Photo.DateTimeOriginal"] = "2023:07:14 10:30:00";
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  exif["Exif.GPSInfo.GPSLatitude"] = "38/1 43/1 " + std::to_string(1000 + seed) + "/100";
  exif["Exif.GPSInfo.GPSLongitudeRef"] = "W";
  exif["Exif.GPSInfo.GPSLongitude"] = "9/1 8/1 2000/100";
  image->writeMetadata();
}

// Every fourth photo 24 MP, every fourth 12 MP, the rest 3 MP; `notes` text notes beside them.
void make_folder(const fs::path& folder, int photos, int notes) {
  fs::create_directories(folder / "photos");
  fs::create_directories(folder / "notes");
  for (int i = 0; i < photos; ++i) {
    const int kind = i % 4;
    const int w = kind == 0 ? 6000 : kind == 1 ? 4000 : 2000;
    const int h = kind == 0 ? 4000 : kind == 1 ? 3000 : 1500;
    make_photo(folder / "photos" / ("photo_" + std::to_string(i) + ".jpg"), w, h, i + 1);
  }
  for (int i = 0; i < notes; ++i) {
    std::ofstream note(folder / "notes" / ("note_" + std::to_string(i) + ".txt"));
    for (int line = 0; line < 200; ++line) note << "Note " << i << " about the harbour trip.\n";
  }
}

// Drops a file from the page cache (pages another process maps stay).
void drop_cached_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Drops the folder's files from the page cache, so the next scan reads them from disk.
void drop_cached(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) drop_cached_file(entry.path());
  }
}

// A cgroup v1 memory group this run made, removed when it goes.
class MemoryGroup {
 public:
  static constexpr const char* kRoot = "/sys/fs/cgroup/memory";

  // An empty path when the group cannot be made (no v1 memory controller, not root); `why` says.
  explicit MemoryGroup(const std::string& name, std::string& why) {
    const fs::path path = fs::path(kRoot) / name;
    std::error_code ec;
    if (!fs::is_directory(kRoot) || !fs::create_directory(path, ec)) {
      why = "cannot make " + path.string() + (ec ? ": " + ec.message() : std::string());
      return;
    }
    path_ = path;
  }
  ~MemoryGroup() {
    if (path_.empty()) return;
    // The scan and its workers have been reaped; what they left charged moves to the parent.
    write("memory.force_empty", "0");
    for (int i = 0; i < 50 && ::rmdir(path_.c_str()) != 0; ++i) ::usleep(20000);
  }
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;

  bool made() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

  bool write(const char* file, const std::string& value) const {
    std::ofstream out(path_ / file);
    out << value << std::flush;
    return static_cast<bool>(out);
  }
  long long read(const char* file) const {
    std::ifstream in(path_ / file);
    long long v = -1;
    in >> v;
    return v;
  }
  // One key of memory.stat, -1 without it.
  long long stat(const std::string& key) const {
    std::ifstream in(path_ / "memory.stat");
    std::string name;
    long long v = 0;
    while (in >> name >> v) {
      if (name == key) return v;
    }
    return -1;
  }
  // Starts each run afresh: the peak, the failure count and what is still charged.
  void reset(long long limit_bytes) const {
    write("memory.force_empty", "0");
    write("memory.limit_in_bytes", limit_bytes > 0 ? std::to_string(limit_bytes) : "-1");
    write("memory.max_usage_in_bytes", "0");
    write("memory.failcnt", "0");
  }

 private:
  fs::path path_;
};

cpu_set_t first_cpus(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < count; ++i) CPU_SET(i, &set);
  return set;
}

std::vector<pid_t> start_busy_loops(int count, const cpu_set_t& cpus) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::sched_setaffinity(0, sizeof cpus, &cpus);
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void end_busy_loops(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

struct ScanRun {
  bool ok = false;
  double wall = 0, user = 0, sys = 0;
  long minor_faults = 0, major_faults = 0, voluntary = 0, involuntary = 0;
  // In a memory group: its peak, how often it hit its limit, the pages read back in.
  long long peak_bytes = -1, limit_hits = -1, group_major_faults = -1;
};

// One `lumatrove scan` of `folder` on a fresh catalog in `home`, pinned to `cpus` and, with a
// group, in it from before the program starts; the figures include the worker processes the
// scan started and reaped.
ScanRun scan(const fs::path& lumatrove, const fs::path& folder, const fs::path& home,
             const cpu_set_t& cpus, const MemoryGroup* group = nullptr,
             std::set<std::string>* mapped = nullptr) {
  fs::create_directories(home);
  drop_cached(folder);
  // The group's count of pages read back in runs on from one run to the next.
  const long long major_before = group ? group->stat("pgmajfault") : 0;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (group) {
      std::ofstream procs(group->path() / "cgroup.procs");
      procs << ::getpid() << std::flush;
      if (!procs) ::_exit(126);
    }
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("LUMATROVE_DATA_DIR", (home / "data").c_str(), 1);
    const std::string db = (home / "catalog.db").string();
    std::freopen("/dev/null", "w", stdout);
    ::execl(lumatrove.c_str(), lumatrove.c_str(), "scan", "--quiet", "--db", db.c_str(),
            folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ScanRun run;
  if (pid < 0) return run;
  int status = 0;
  rusage usage{};
  if (group && mapped) {
    // Every 50 ms, the files the group's processes map (their code and data).
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
      std::ifstream procs(group->path() / "cgroup.procs");
      for (long member = 0; procs >> member;) {
        std::ifstream maps("/proc/" + std::to_string(member) + "/maps");
        for (std::string line; std::getline(maps, line);) {
          const auto slash = line.find('/');
          if (slash != std::string::npos) mapped->insert(line.substr(slash));
        }
      }
      ::usleep(50000);
    }
  } else {
    ::wait4(pid, &status, 0, &usage);
  }
  run.wall = bench::seconds_since(start);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
  run.sys = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  run.minor_faults = usage.ru_minflt;
  run.major_faults = usage.ru_majflt;
  if (group) {
    run.peak_bytes = group->read("memory.max_usage_in_bytes");
    run.limit_hits = group->read("memory.failcnt");
    run.group_major_faults = group->stat("pgmajfault") - major_before;
  }
  run.voluntary = usage.ru_nvcsw;
  run.involuntary = usage.ru_nivcsw;
  return run;
}

void print_run(const char* label, const ScanRun& r) {
  std::printf(
      "%-28s %s wall %7.2f s  user %6.2f s  sys %6.2f s (%4.1f%% of CPU)  "
      "minor faults %7ld  major %6ld  switches %6ld voluntary %6ld forced",
      label, r.ok ? "ok    " : "FAILED", r.wall, r.user, r.sys,
      r.user + r.sys > 0 ? 100.0 * r.sys / (r.user + r.sys) : 0.0, r.minor_faults,
      r.major_faults, r.voluntary, r.involuntary);
  if (r.peak_bytes >= 0) {
    std::printf("  group peak %.0f MB, limit hit %lld times, %lld pages read back in",
                r.peak_bytes / 1048576.0, r.limit_hits, r.group_major_faults);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  fs::path base = fs::temp_directory_path();
  int photos = 60;
  int cpus = 4;
  int hogs_per_cpu = 4;
  int others = -1;
  std::vector<int> memory_percents;
  fs::path given_files;  // kept: made there when missing, used as they are otherwise
  fs::path lumatrove = fs::canonical("/proc/self/exe").parent_path().parent_path() / "lumatrove";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--dir") base = argv[i + 1];
    if (arg == "--photos") photos = std::max(4, std::atoi(argv[i + 1]));
    if (arg == "--others") others = std::max(0, std::atoi(argv[i + 1]));
    if (arg == "--cpus") cpus = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--hogs-per-cpu") hogs_per_cpu = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--memory-percent") {
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) {
        if (const int p = std::clamp(std::atoi(item.c_str()), 0, 100); p > 0) {
          memory_percents.push_back(p);
        }
      }
    }
    if (arg == "--lumatrove") lumatrove = argv[i + 1];
    if (arg == "--files") given_files = fs::absolute(argv[i + 1]);
  }
  if (others < 0) others = (photos + 1) / 2;
  if (!fs::exists(lumatrove)) {
    std::printf("loaded_scan_bench: %s not found\n", lumatrove.c_str());
    return 1;
  }
  std::string pattern = (base / "loaded_scan_bench.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::printf("loaded_scan_bench: cannot make a folder in %s\n", base.c_str());
    return 1;
  }
  const fs::path work = pattern;
  const fs::path files = given_files.empty() ? files : given_files;

  // The images are made in a child, so this process never starts threads before it forks.
  const pid_t maker = fs::exists(files) ? 0 : ::fork();
  if (maker < 0) {
    fs::remove_all(work);
    return 1;
  }
  if (maker == 0 && !fs::exists(files)) {
    if (vips_init("loaded_scan_bench") != 0) ::_exit(1);
    try {
      make_folder(files, photos, others);
    } catch (const std::exception& e) {
      std::printf("loaded_scan_bench: %s\n", e.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int made = 0;
  if (maker > 0) ::waitpid(maker, &made, 0);
  if (!(WIFEXITED(made) && WEXITSTATUS(made) == 0)) {
    fs::remove_all(work);
    return 1;
  }
  if (maker == 0) {
    // A folder kept from an earlier run: what it holds.
    photos = others = 0;
    for (const auto& entry : fs::recursive_directory_iterator(files)) {
      if (!entry.is_regular_file()) continue;
      ++(entry.path().extension() == ".jpg" ? photos : others);
    }
  }
  std::printf(
      "%s: %d photos (a quarter 24 MP, a quarter 12 MP) and %d notes; scan pinned to %d "
      "processors; %s\n",
      files.c_str(), photos, others, cpus, lumatrove.c_str());
  std::fflush(stdout);

  const cpu_set_t set = first_cpus(cpus);
  const ScanRun quiet = scan(lumatrove, files, work / "quiet", set);
  print_run("quiet", quiet);
  const std::vector<pid_t> hogs = start_busy_loops(cpus * hogs_per_cpu, set);
  const ScanRun busy = scan(lumatrove, files, work / "busy", set);
  end_busy_loops(hogs);
  const std::string label = std::to_string(hogs_per_cpu) + " busy loops per processor";
  print_run(label.c_str(), busy);

  const double slowdown = quiet.wall > 0 ? busy.wall / quiet.wall : 0;
  std::printf("slow-down %.2fx, in proportion at most %dx; system time %.2f s -> %.2f s\n",
              slowdown, hogs_per_cpu + 1, quiet.sys, busy.sys);
  bench::figure("busy-machine scan slow-down (" + label + ")", slowdown, "x",
                "in proportion to the load", hogs_per_cpu + 1.0);
  bench::figure("busy-machine scan system time", busy.sys, "s", "the same scan, quiet", quiet.sys);

  bool pressed_ok = true;
  if (!memory_percents.empty()) {
    std::string why;
    const MemoryGroup group("lt-loaded-scan-" + std::to_string(::getpid()), why);
    if (!group.made()) {
      std::printf("memory-pressed runs skipped: %s\n", why.c_str());
    } else {
      group.reset(0);
      std::set<std::string> mapped;
      const ScanRun free_run =
          scan(lumatrove, files, work / "grouped", set, &group, &mapped);
      print_run("in a group, no limit", free_run);
      // The programs and libraries the scan maps are read again by each pressed scan (where no
      // other process maps them), so their pages are charged to the group and can be reclaimed.
      std::uintmax_t mapped_bytes = 0;
      for (auto it = mapped.begin(); it != mapped.end();) {
        std::error_code ec;
        const auto size = fs::is_regular_file(*it, ec) ? fs::file_size(*it, ec) : 0;
        if (ec || size == 0) {
          it = mapped.erase(it);
        } else {
          mapped_bytes += size;
          ++it;
        }
      }
      std::printf("the scan maps %zu files, %.0f MB\n", mapped.size(), mapped_bytes / 1048576.0);
      const auto drop_mapped = [&] {
        for (const std::string& file : mapped) drop_cached_file(file);
      };
      pressed_ok = free_run.ok;
      int round = 0;
      for (const int percent : memory_percents) {
        const long long limit = free_run.peak_bytes * percent / 100;
        const std::string at =
            "limit " + std::to_string(percent) + "% (" + std::to_string(limit / 1048576) + " MB)";
        const std::string home = "pressed-" + std::to_string(++round);
        group.reset(limit);
        drop_mapped();
        const ScanRun pressed = scan(lumatrove, files, work / (home + "-quiet"), set, &group);
        print_run(at.c_str(), pressed);
        group.reset(limit);
        drop_mapped();
        const std::vector<pid_t> loops = start_busy_loops(cpus * hogs_per_cpu, set);
        const ScanRun both = scan(lumatrove, files, work / (home + "-busy"), set, &group);
        end_busy_loops(loops);
        print_run((at + " and busy loops").c_str(), both);
        pressed_ok = pressed_ok && pressed.ok && both.ok;
        const double pressed_slowdown = quiet.wall > 0 ? both.wall / quiet.wall : 0;
        std::printf(
            "%s: slow-down %.2fx quiet, %.2fx with busy loops; system time %.2f s -> %.2f s -> "
            "%.2f s\n",
            at.c_str(), quiet.wall > 0 ? pressed.wall / quiet.wall : 0, pressed_slowdown,
            quiet.sys, pressed.sys, both.sys);
        bench::figure("memory-pressed busy-machine scan slow-down (" + label + ", " + at + ")",
                      pressed_slowdown, "x", "in proportion to the load", hogs_per_cpu + 1.0);
        bench::figure("memory-pressed busy-machine scan system time (" + at + ")", both.sys, "s",
                      "the same scan, quiet", quiet.sys);
      }
      group.reset(0);
    }
  }
  fs::remove_all(work);
  return quiet.ok && busy.ok && pressed_ok ? 0 : 1;
}
