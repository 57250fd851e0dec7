// Photo extraction with scan-time thumbnails in files/s, beside vipsthumbnail making the same
// thumbnails from the same files in the same run (one thread each); then the time and peak memory
// of hostile images (a 16-bit RGBA PNG bomb, a large PNG that is decoded reduced).
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "bench/timing.h"
#include "lumatrove/extractors/photo.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/process.h"

namespace fs = std::filesystem;
using namespace lumatrove;
namespace bench = lumatrove::bench;

namespace {

using lumatrove::bench::seconds_since;

// A 4000 x 3000 camera-like JPEG (noise over a gradient, so it does not compress to nothing),
// with make, model, orientation 6 and a GPS position.
void make_photo(const fs::path& path, int seed) {
  vips::VImage noise = vips::VImage::gaussnoise(
      4000, 3000, vips::VImage::option()->set("sigma", 30)->set("mean", 110)->set("seed", seed));
  vips::VImage grad = vips::VImage::xyz(4000, 3000)[0] / 40;
  vips::VImage rgb =
      vips::VImage::bandjoin({noise, noise + grad, grad + 60})
          .cast(VIPS_FORMAT_UCHAR)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  rgb.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 90));
  auto image = Exiv2::ImageFactory::open(path.string());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.Image.Make"] = "Canon";
  exif["Exif.Image.Model"] = "Canon EOS 5D";
  exif["Exif.Image.Orientation"] = "6";
  exif["Exif.Photo.DateTimeOriginal"] = "2023:07:14 10:30:00";
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 296/10";
  exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
  exif["Exif.GPSInfo.GPSLongitude"] = "2/1 17/1 402/10";
  image->writeMetadata();
}

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Extracts one hostile image and prints its answer, time and growth of the peak resident size.
void run_hostile(const extractors::PhotoMetadataExtractor& extractor,
                 const models::ScanConfig& config, const fs::path& path, const char* label) {
  models::HashedRecord rec;
  rec.path = path.string();
  rec.filename = path.filename().string();
  rec.mime_type = "image/png";
  rec.handler = "photo";
  rec.file_id = 1;
  const long before = peak_rss_mb();
  const auto start = std::chrono::steady_clock::now();
  const models::ExtractResult r = extractor.extract(rec, &config);
  std::printf("%-34s %8.2f s  peak +%5ld MB  %s\n", label, seconds_since(start),
              peak_rss_mb() - before,
              r.error_type ? r.error_type->c_str() : (r.success ? "extracted" : "failed"));
}

// Writes the hostile images in a child process, before this one starts the image library, so
// their encoding does not count towards this process's peak memory.
bool make_hostile_images(const fs::path& bomb, const fs::path& large) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (vips_init("photo_bench") != 0) ::_exit(1);
    try {
      vips::VImage::black(22000, 22000, vips::VImage::option()->set("bands", 4))
          .cast(VIPS_FORMAT_USHORT)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
          .pngsave(bomb.c_str(), vips::VImage::option()->set("compression", 9));
      (vips::VImage::xyz(12000, 12000)[0] / 50)
          .cast(VIPS_FORMAT_UCHAR)
          .bandjoin(
              {vips::VImage::black(12000, 12000) + 90, vips::VImage::black(12000, 12000) + 30})
          .cast(VIPS_FORMAT_UCHAR)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
          .pngsave(large.c_str(), vips::VImage::option()->set("compression", 1));
    } catch (const vips::VError&) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  int count = 200;
  if (argc > 1) count = std::max(1, std::atoi(argv[1]));
  char templ[] = "/tmp/lt-photo-bench-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const fs::path root = templ;
  const fs::path bomb = root / "bomb16.png";
  const fs::path large = root / "large.png";
  std::printf("generating hostile images...\n");
  const bool hostile = make_hostile_images(bomb, large);
  if (!imaging::ensure_image_library()) {
    std::fprintf(stderr, "libvips did not start\n");
    return 1;
  }
  const fs::path src = root / "src";
  fs::create_directories(src);

  // Hostile images first, while the peak resident size is still that of start-up.
  models::ScanConfig config;
  config.thumbnail_dir = (root / "thumbs").string();
  extractors::PhotoMetadataExtractor extractor(
      {.geocode = [](double, double) { return extractors::GeocodeAnswer{}; }});
  if (hostile) {
    run_hostile(extractor, config, bomb, "16-bit RGBA PNG 22000x22000:");
    run_hostile(extractor, config, large, "8-bit RGB PNG 12000x12000:");
  } else {
    std::printf("hostile images could not be generated\n");
  }

  std::printf("generating %d 12-megapixel JPEGs with EXIF...\n", count);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(src / ("IMG_" + std::to_string(1000 + i) + ".jpg"));
    make_photo(files.back(), i + 1);
  }

  // Ours: the full extractor (header probe, decode, orientation, EXIF, GPS, thumbnail), with the
  // geocoder left out so only image work is timed.
  int ok = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    models::HashedRecord rec;
    rec.path = files[i].string();
    rec.filename = files[i].filename().string();
    rec.mime_type = "image/jpeg";
    rec.handler = "photo";
    rec.file_id = i + 1;
    const models::ExtractResult r = extractor.extract(rec, &config);
    if (r.success && r.metadata.thumbnail_path) ++ok;
  }
  const double ours = seconds_since(start);
  const double ours_rate = count / ours;
  std::printf("photo extractor:  %d/%d files, %.2f s, %.2f files/s\n", ok, count, ours, ours_rate);

  const auto peer = tools::find_tool("vipsthumbnail");
  if (!peer) {
    std::printf("vipsthumbnail:    not installed; no ratio\n");
  } else {
    fs::create_directories(root / "peer");
    std::vector<std::string> argv_peer = {
        peer->string(), "--size", "160x160", "-o",
        (root / "peer" / "%s.jpg[Q=85,optimize_coding,strip]").string()};
    for (const auto& f : files) argv_peer.push_back(f.string());
    util::RunOptions options;
    options.timeout_secs = 1800;
    options.env_overrides = {{"VIPS_CONCURRENCY", "1"}};
    start = std::chrono::steady_clock::now();
    const util::RunResult run = util::run_process(argv_peer, options);
    const double theirs = seconds_since(start);
    if (!run.ok()) {
      std::printf("vipsthumbnail:    failed (%s)\n", run.stderr_text.c_str());
    } else {
      const double peer_rate = count / theirs;
      std::printf("vipsthumbnail:    %d files, %.2f s, %.2f files/s\n", count, theirs, peer_rate);
      std::printf("ratio (extractor / vipsthumbnail): %.2f\n", ours_rate / peer_rate);
      bench::figure("photo extractor rate", ours_rate, "files/s", "vipsthumbnail", peer_rate);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
