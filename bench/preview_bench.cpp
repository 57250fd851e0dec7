// Preview engines in previews/s over fixtures generated here (raster JPEG and PNG, PDF, SVG, video,
// audio), the raster figures beside `vipsthumbnail --size 160` and the PDF figure beside
// `pdftoppm -r 72 -f 1 -l 1` run over the same files in the same run (ratio = ours / peer; the
// aim is 0.8 or more), then the peak resident memory of a child process that previews one
// 12-megapixel JPEG.
//
// Run by hand after `make build`:
//   build/bench/preview_bench [COUNT]
// COUNT (default 24) is the number of fixtures per image and PDF engine; video and audio use a
// quarter of it. Every figure is the best of three rounds. Engines whose outside program (ffmpeg,
// rsvg-convert) is missing are reported and skipped.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "bench/timing.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/preview/pdf_page_engine.h"
#include "lumatrove/preview/raster_engine.h"
#include "lumatrove/preview/svg_engine.h"
#include "lumatrove/preview/video_frame_engine.h"
#include "lumatrove/preview/waveform_engine.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/process.h"
#include "tests/support/document_fixtures.h"

namespace {

using lumatrove::bench::best_of;
using lumatrove::bench::figure;
using lumatrove::bench::seconds_since;

namespace fs = std::filesystem;
using namespace lumatrove;

// Each timed body runs this many times, so whatever it writes or counts has to be reset at its own
// start.
constexpr int kRounds = 3;
// Marks the run of this same program that bench_peak_memory starts. main looks for it before it
// reads COUNT.
constexpr const char* kPeakChildFlag = "--peak-child";

// A camera-like RGB image: noise over a gradient, so it neither compresses to nothing nor decodes
// faster than a photo would.
vips::VImage photo_like(int width, int height, int seed) {
  vips::VImage noise = vips::VImage::gaussnoise(
      width, height, vips::VImage::option()->set("sigma", 30)->set("mean", 110)->set("seed", seed));
  // Band 0 of xyz is the x coordinate, so the gradient climbs from left to right from 0 to just
  // under 100: 4000 / 100 gives a divisor of 40, 1600 / 100 one of 16. The division is between
  // integers, so the width must be at least 100 or the divisor is 0.
  vips::VImage grad = vips::VImage::xyz(width, height)[0] / (width / 100);
  // The bands centre on 110, on 110 to 210 and on 60 to 160. The cast to bytes clips the noise
  // that strays outside 0 to 255, and the sRGB tag is needed because joined bands carry no colour
  // meaning of their own.
  return vips::VImage::bandjoin({noise, noise + grad, grad + 60})
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The index shifts every circle and appears in the caption, so each drawing differs while its
// amount of work stays the same.
std::string svg_drawing(int i) {
  std::ostringstream s;
  s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"800\" "
       "viewBox=\"0 0 1200 800\">\n<rect width=\"1200\" height=\"800\" fill=\"#f4f0e8\"/>\n";
  // The remainders wrap the centres back onto the 1200 x 800 canvas: for i = 1 and k = 40, cx is
  // 1491 % 1200 = 291 and cy is 2127 % 800 = 527. The colour needs no zero padding, as it runs
  // from 204060 at k = 0 to e8d0b5 at k = 199, six digits throughout. std::dec must follow it, or
  // the next circle's numbers would come out in hexadecimal.
  for (int k = 0; k < 200; ++k) {
    s << "<circle cx=\"" << (k * 37 + i * 11) % 1200 << "\" cy=\"" << (k * 53 + i * 7) % 800
      << "\" r=\"" << 5 + k % 40 << "\" fill=\"#" << std::hex
      << (0x204060 + k * 0x010203) % 0xffffff << std::dec << "\" fill-opacity=\"0.6\"/>\n";
  }
  s << "<text x=\"40\" y=\"760\" font-size=\"48\">Drawing " << i << "</text>\n</svg>\n";
  return s.str();
}

// Builds a PDF of two equal pages, each with an image and 45 lines of text. The document number in
// each line keeps the files distinct.
std::string pdf_document(int i) {
  testing::PdfSpec spec;
  testing::PdfPageSpec page;
  page.image = true;
  for (int line = 0; line < 45; ++line) {
    page.lines.push_back("Document " + std::to_string(i) + " line " + std::to_string(line) +
                         ": the quarterly archive review covers invoices and letters.");
  }
  spec.pages = {page, page};
  return testing::make_pdf(spec);
}

// The arguments end with the output path. -nostdin keeps ffmpeg from reading the terminal and -y
// lets it overwrite without asking. A false answer tells the caller to drop that path from its
// list.
bool ffmpeg_make(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  util::RunOptions options;
  options.timeout_secs = 120;
  return util::run_process(argv, options).ok();
}

// Previews every file with `engine` into a fresh folder and answers the best time.
double time_engine(const std::vector<fs::path>& files, const fs::path& out_dir, int& ok,
                   const std::function<preview::GenerationResult(const fs::path&, std::int64_t,
                                                                 const fs::path&)>& engine) {
  // Clearing the folder is part of the timed body here and in time_peer alike, so it weighs on
  // both sides of a ratio.
  return best_of(kRounds, [&] {
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    // Reset in each round, so the caller gets the last round's count. Without it, 24 good files
    // would be reported as 72 after three rounds.
    ok = 0;
    std::int64_t id = 1;
    for (const fs::path& f : files) {
      if (engine(f, id++, out_dir).ok) ++ok;
    }
  });
}

// Runs each argument list in turn; the best time of all of them, or nothing when one fails.
std::optional<double> time_peer(const std::vector<std::vector<std::string>>& runs,
                                const fs::path& out_dir) {
  // Lives outside the rounds: one failure in any of them voids the whole figure, and only the
  // first one prints its message.
  bool failed = false;
  const double t = best_of(kRounds, [&] {
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    util::RunOptions options;
    options.timeout_secs = 1800;
    // Holds libvips in the peer to one worker thread; programs that do not use libvips ignore it.
    options.env_overrides = {{"VIPS_CONCURRENCY", "1"}};
    for (const auto& argv : runs) {
      const util::RunResult r = util::run_process(argv, options);
      if (!r.ok()) {
        if (!failed) std::printf("    peer failed: %s\n", r.stderr_text.c_str());
        failed = true;
      }
    }
  });
  // A program that stops early could look fast, so its time is withheld and report_peer prints no
  // ratio.
  if (failed) return std::nullopt;
  return t;
}

void report(const char* engine, int ok, std::size_t count, double seconds) {
  std::printf("%-22s %3d/%-3zu previews  %7.2f s  %8.1f previews/s\n", engine, ok, count, seconds,
              static_cast<double>(count) / seconds);
}

void report_peer(const char* peer, std::size_t count, std::optional<double> seconds,
                 double ours_seconds, const char* engine) {
  // time_peer has already printed the reason for a missing time.
  if (!seconds) return;
  // Both sides handle the same number of files, so the ratio of rates is the inverse ratio of
  // times: 2 s for ours and 3 s for the peer give 1.50, and above 1 ours is faster.
  std::printf("  %-20s %3zu files     %7.2f s  %8.1f files/s   ratio ours/peer %.2f\n", peer, count,
              *seconds, static_cast<double>(count) / *seconds, *seconds / ours_seconds);
  const double n = static_cast<double>(count);
  figure(std::string(engine) + " rate", n / ours_seconds, "previews/s", peer, n / *seconds);
}

// The raster engine over `files`, beside vipsthumbnail making 160-pixel JPEGs of the same files.
void bench_raster(const char* label, const std::vector<fs::path>& files, const fs::path& root) {
  int ok = 0;
  const double ours = time_engine(files, root / "out", ok, [](auto& f, auto id, auto& dir) {
    return preview::generate_preview(f, id, dir);
  });
  report(label, ok, files.size(), ours);
  const auto peer = tools::find_tool("vipsthumbnail");
  if (!peer) {
    std::printf("  vipsthumbnail not installed: no ratio\n");
    return;
  }
  // vipsthumbnail replaces %s with each input's base name and hands the bracketed options to the
  // JPEG writer. The folder must be the one passed to time_peer, which creates it before each
  // round.
  std::vector<std::string> argv{peer->string(), "--size", "160", "-o",
                                (root / "peer" / "%s.jpg[Q=85,optimize_coding,strip]").string()};
  // All files go to a single process, so the peer pays its start-up once per round.
  for (const auto& f : files) argv.push_back(f.string());
  report_peer("vipsthumbnail", files.size(), time_peer({argv}, root / "peer"), ours, label);
}

void bench_pdf(const std::vector<fs::path>& files, const fs::path& root) {
  int ok = 0;
  const double ours = time_engine(files, root / "out", ok, [](auto& f, auto id, auto& dir) {
    return preview::generate_pdf_preview(f, id, dir);
  });
  report("PDF page engine", ok, files.size(), ours);
  const auto peer = tools::find_tool("pdftoppm");
  if (!peer) {
    std::printf("  pdftoppm not installed: no ratio\n");
    return;
  }
  // pdftoppm takes one document per call, so the peer's time includes a process start for every
  // file.
  std::vector<std::vector<std::string>> runs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The last argument is a prefix for the output name, not a full file name; the index keeps the
    // documents' pages apart.
    runs.push_back({peer->string(), "-r", "72", "-f", "1", "-l", "1", files[i].string(),
                    (root / "peer" / std::to_string(i)).string()});
  }
  report_peer("pdftoppm", files.size(), time_peer(runs, root / "peer"), ours, "PDF page engine");
}

// The child's half of the memory figure: VmHWM (peak resident) after start-up and after one
// preview, in kB, on standard output.
long vm_hwm_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; atol then passes over the blanks and stops at the
    // unit, so "VmHWM:   51200 kB" gives 51200.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The library starts before the first reading, so the start-up figure includes it. A failed
// preview still exits with 0 and is told by the third number; bench_peak_memory parses these three
// in this order.
int peak_child(const fs::path& source, const fs::path& out_dir) {
  if (!lumatrove::imaging::ensure_image_library()) return 1;
  const long start = vm_hwm_kb();
  const preview::GenerationResult r = preview::generate_preview(source, 1, out_dir);
  std::printf("%ld %ld %d\n", start, vm_hwm_kb(), r.ok ? 1 : 0);
  return 0;
}

// The peak resident size of a process does not fall when memory is freed, and this one has already
// grown by making fixtures. A fresh process is therefore needed to see the cost of one preview.
void bench_peak_memory(const fs::path& root) {
  const fs::path source = root / "camera.jpg";
  photo_like(4000, 3000, 99).jpegsave(source.c_str(), vips::VImage::option()->set("Q", 90));
  fs::create_directories(root / "out");
  util::RunOptions options;
  options.timeout_secs = 120;
  const util::RunResult r = util::run_process(
      {"/proc/self/exe", kPeakChildFlag, source.string(), (root / "out").string()}, options);
  long start = 0, peak = 0;
  int ok = 0;
  if (!r.ok() || std::sscanf(r.stdout_text.c_str(), "%ld %ld %d", &start, &peak, &ok) != 3) {
    std::printf("peak memory: the child failed (%s)\n", r.stderr_text.c_str());
    return;
  }
  std::printf("peak resident, one 4000x3000 JPEG preview (%s): %.1f MB (%.1f MB after start-up)\n",
              ok ? "ok" : "failed", peak / 1024.0, start / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  // Must come before the library start and the fixtures below, which would otherwise raise the
  // child's start-up figure.
  if (argc == 4 && std::string(argv[1]) == kPeakChildFlag) return peak_child(argv[2], argv[3]);
  int count = 24;
  // atoi gives 0 for text that is not a number, so such input, like zero or a negative count,
  // becomes 1.
  if (argc > 1) count = std::max(1, std::atoi(argv[1]));
  // 24 gives 6; counts below 4 would divide to 0 and are raised to 1.
  const int media_count = std::max(1, count / 4);
  if (!lumatrove::imaging::ensure_image_library()) {
    std::fprintf(stderr, "libvips did not start\n");
    return 1;
  }
  // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
  char templ[] = "/tmp/lt-preview-bench-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const fs::path root = templ;

  std::printf(
      "generating %d JPEGs (4000x3000), %d PNGs (1600x1200), %d PDFs, %d SVGs, "
      "%d videos and %d audio files...\n",
      count, count, count, count, media_count, media_count);
  std::vector<fs::path> jpegs, pngs, pdfs, svgs, videos, sounds;
  fs::create_directories(root / "src");
  for (int i = 0; i < count; ++i) {
    jpegs.push_back(root / "src" / ("IMG_" + std::to_string(1000 + i) + ".jpg"));
    photo_like(4000, 3000, i + 1)
        .jpegsave(jpegs.back().c_str(), vips::VImage::option()->set("Q", 90));
    pngs.push_back(root / "src" / ("scan-" + std::to_string(i) + ".png"));
    photo_like(1600, 1200, i + 500).pngsave(pngs.back().c_str());
    pdfs.push_back(root / "src" / ("letter-" + std::to_string(i) + ".pdf"));
    testing::write_bytes(pdfs.back(), pdf_document(i));
    svgs.push_back(root / "src" / ("drawing-" + std::to_string(i) + ".svg"));
    testing::write_bytes(svgs.back(), svg_drawing(i));
  }
  const bool have_ffmpeg = preview::ffmpeg_available();
  for (int i = 0; have_ffmpeg && i < media_count; ++i) {
    videos.push_back(root / "src" / ("clip-" + std::to_string(i) + ".mp4"));
    // The path is listed first and taken back on failure, so the engines below only see clips that
    // ffmpeg finished.
    if (!ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=duration=8:size=1280x720:rate=25", "-pix_fmt",
                      "yuv420p", videos.back().string()})) {
      videos.pop_back();
    }
    sounds.push_back(root / "src" / ("voice-" + std::to_string(i) + ".mp3"));
    if (!ffmpeg_make({"-f", "lavfi", "-i",
                      "sine=frequency=" + std::to_string(220 + 40 * i) + ":duration=120",
                      sounds.back().string()})) {
      sounds.pop_back();
    }
  }

  // Each engine gets a folder of its own, as every round deletes the output folder it is given.
  bench_raster("raster engine, JPEG", jpegs, root / "jpeg");
  bench_raster("raster engine, PNG", pngs, root / "png");
  bench_pdf(pdfs, root / "pdf");

  int ok = 0;
  if (preview::find_rsvg_convert()) {
    const double t = time_engine(svgs, root / "svg", ok, [](auto& f, auto id, auto& dir) {
      return preview::generate_svg_preview(f, id, dir);
    });
    report("SVG engine", ok, svgs.size(), t);
  } else {
    std::printf("SVG engine: rsvg-convert not installed; skipped\n");
  }
  if (have_ffmpeg && !videos.empty()) {
    const double t = time_engine(videos, root / "video", ok, [](auto& f, auto id, auto& dir) {
      return preview::generate_frame(f, id, dir);
    });
    report("video frame engine", ok, videos.size(), t);
  }
  if (have_ffmpeg && !sounds.empty()) {
    const double t = time_engine(sounds, root / "wave", ok, [](auto& f, auto id, auto& dir) {
      return preview::generate_waveform(f, id, dir);
    });
    report("waveform engine", ok, sounds.size(), t);
  }
  if (!have_ffmpeg) std::printf("video and waveform engines: ffmpeg not installed; skipped\n");

  bench_peak_memory(root);
  std::error_code ec;
  // The error_code overload does not throw, so a failed clean-up leaves the exit status at 0.
  fs::remove_all(root, ec);
  return 0;
}
