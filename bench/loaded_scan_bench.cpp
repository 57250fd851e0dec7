// A first scan of a photo folder on a busy machine beside the same scan on a quiet one, in the
// same run: `lumatrove scan` on a fresh catalog, pinned to a few processors, first alone, then
// with busy loops on those processors. Prints wall, user and system time, page faults and context
// switches of the scan and its worker processes, and the slow-down beside the one in proportion
// to the load (a scan sharing each processor with K busy loops gets at least 1/(K+1) of it).
//   loaded_scan_bench [--dir DIR] [--photos N] [--cpus C] [--hogs-per-cpu K]
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Every fourth photo 24 MP, every fourth 12 MP, the rest 3 MP; one text note per two photos.
void make_folder(const fs::path& folder, int photos) {
  fs::create_directories(folder / "photos");
  fs::create_directories(folder / "notes");
  for (int i = 0; i < photos; ++i) {
    const int kind = i % 4;
    const int w = kind == 0 ? 6000 : kind == 1 ? 4000 : 2000;
    const int h = kind == 0 ? 4000 : kind == 1 ? 3000 : 1500;
    make_photo(folder / "photos" / ("photo_" + std::to_string(i) + ".jpg"), w, h, i + 1);
    if (i % 2 == 0) {
      std::ofstream note(folder / "notes" / ("note_" + std::to_string(i) + ".txt"));
      for (int line = 0; line < 200; ++line) note << "Note " << i << " about the harbour trip.\n";
    }
  }
}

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
  long minor_faults = 0, voluntary = 0, involuntary = 0;
};

// One `lumatrove scan` of `folder` on a fresh catalog in `home`, pinned to `cpus`; the figures
// include the worker processes the scan started and reaped.
ScanRun scan(const fs::path& lumatrove, const fs::path& folder, const fs::path& home,
             const cpu_set_t& cpus) {
  fs::create_directories(home);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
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
  ::wait4(pid, &status, 0, &usage);
  run.wall = bench::seconds_since(start);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
  run.sys = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  run.minor_faults = usage.ru_minflt;
  run.voluntary = usage.ru_nvcsw;
  run.involuntary = usage.ru_nivcsw;
  return run;
}

void print_run(const char* label, const ScanRun& r) {
  std::printf(
      "%-28s %s wall %7.2f s  user %6.2f s  sys %6.2f s (%4.1f%% of CPU)  "
      "minor faults %7ld  switches %6ld voluntary %6ld forced\n",
      label, r.ok ? "ok    " : "FAILED", r.wall, r.user, r.sys,
      r.user + r.sys > 0 ? 100.0 * r.sys / (r.user + r.sys) : 0.0, r.minor_faults, r.voluntary,
      r.involuntary);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  int photos = 60;
  int cpus = 4;
  int hogs_per_cpu = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--dir") base = argv[i + 1];
    if (arg == "--photos") photos = std::max(4, std::atoi(argv[i + 1]));
    if (arg == "--cpus") cpus = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--hogs-per-cpu") hogs_per_cpu = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path lumatrove =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "lumatrove";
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

  // The images are made in a child, so this process never starts threads before it forks.
  const pid_t maker = ::fork();
  if (maker == 0) {
    if (vips_init("loaded_scan_bench") != 0) ::_exit(1);
    try {
      make_folder(work / "files", photos);
    } catch (const std::exception& e) {
      std::printf("loaded_scan_bench: %s\n", e.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int made = 1;
  ::waitpid(maker, &made, 0);
  if (!(WIFEXITED(made) && WEXITSTATUS(made) == 0)) {
    fs::remove_all(work);
    return 1;
  }
  std::printf(
      "%d photos (a quarter 24 MP, a quarter 12 MP) and %d notes; scan pinned to %d "
      "processors\n",
      photos, (photos + 1) / 2, cpus);
  std::fflush(stdout);

  const cpu_set_t set = first_cpus(cpus);
  const ScanRun quiet = scan(lumatrove, work / "files", work / "quiet", set);
  print_run("quiet", quiet);
  const std::vector<pid_t> hogs = start_busy_loops(cpus * hogs_per_cpu, set);
  const ScanRun busy = scan(lumatrove, work / "files", work / "busy", set);
  end_busy_loops(hogs);
  const std::string label = std::to_string(hogs_per_cpu) + " busy loops per processor";
  print_run(label.c_str(), busy);

  const double slowdown = quiet.wall > 0 ? busy.wall / quiet.wall : 0;
  std::printf("slow-down %.2fx, in proportion at most %dx; system time %.2f s -> %.2f s\n",
              slowdown, hogs_per_cpu + 1, quiet.sys, busy.sys);
  bench::figure("busy-machine scan slow-down (" + label + ")", slowdown, "x",
                "in proportion to the load", hogs_per_cpu + 1.0);
  bench::figure("busy-machine scan system time", busy.sys, "s", "the same scan, quiet", quiet.sys);
  fs::remove_all(work);
  return quiet.ok && busy.ok ? 0 : 1;
}
