// Audio and video extraction in files/s, each beside ffprobe run on the same files in the same run
// (one process per file, as a scan would start it), with the ratio; then the same extractors
// with their scan-time previews (waveforms and frames), which have no peer.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "lumatrove/extractors/audio.h"
#include "lumatrove/extractors/video.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/process.h"

namespace fs = std::filesystem;
using namespace lumatrove;
namespace bench = lumatrove::bench;

namespace {

using lumatrove::bench::seconds_since;

bool ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
  util::RunOptions options;
  options.timeout_secs = 120;
  return util::run_process(args, options).ok();
}

// Tagged tones of 30 seconds in the four common containers, in turn.
std::vector<fs::path> make_tracks(const fs::path& dir, int count) {
  const char* exts[] = {"mp3", "flac", "ogg", "m4a"};
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const fs::path path = dir / ("track-" + std::to_string(i) + "." + exts[i % 4]);
    const std::string n = std::to_string(i);
    if (!ffmpeg({"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(220 + i) + ":duration=30",
                 "-metadata", "title=Track " + n, "-metadata", "artist=Artist " + n, "-metadata",
                 "album=Album", "-metadata", "genre=Jazz", "-metadata", "date=2004",
                 path.string()})) {
      return {};
    }
    files.push_back(path);
  }
  return files;
}

// Ten-second 1280 x 720 H.264 test patterns with a camera make and model.
std::vector<fs::path> make_videos(const fs::path& dir, int count) {
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const fs::path path = dir / ("clip-" + std::to_string(i) + ".mov");
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:duration=10", "-c:v",
                 "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-metadata",
                 "make=GoPro", "-metadata", "model=HERO9", path.string()})) {
      return {};
    }
    files.push_back(path);
  }
  return files;
}

// Files/s of `extractor` over `files`, and how many answered with `expected_key`.
double extractor_rate(const extractors::BaseExtractor& extractor,
                      const std::vector<fs::path>& files, const char* handler,
                      const models::ScanConfig& config, const char* expected_key,
                      const char* label) {
  int ok = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    models::HashedRecord rec;
    rec.path = files[i].string();
    rec.filename = files[i].filename().string();
    rec.handler = handler;
    rec.file_id = static_cast<std::int64_t>(i + 1);
    const models::ExtractResult r = extractor.extract(rec, &config);
    if (r.success && r.metadata.to_json().contains(expected_key)) ++ok;
  }
  const double took = seconds_since(start);
  const double rate = files.size() / took;
  std::printf("%-34s %3d/%zu files, %7.2f s, %8.2f files/s\n", label, ok, files.size(), took, rate);
  return rate;
}

// Files/s of one ffprobe run per file, with the arguments the video extractor uses.
double ffprobe_rate(const fs::path& ffprobe, const std::vector<fs::path>& files,
                    const char* label) {
  int ok = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const fs::path& file : files) {
    util::RunOptions options;
    options.timeout_secs = 10;
    const util::RunResult run =
        util::run_process({ffprobe.string(), "-v", "quiet", "-print_format", "json",
                           "-show_streams", "-show_format", file.string()},
                          options);
    if (run.ok() && !run.stdout_text.empty()) ++ok;
  }
  const double took = seconds_since(start);
  const double rate = files.size() / took;
  std::printf("%-34s %3d/%zu files, %7.2f s, %8.2f files/s\n", label, ok, files.size(), took, rate);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  const int tracks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 80;
  const int videos = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const auto ffprobe = tools::find_tool("ffprobe");
  if (!ffprobe || !tools::find_tool("ffmpeg")) {
    std::printf("ffmpeg and ffprobe are not installed; nothing to measure\n");
    return 0;
  }
  char templ[] = "/tmp/lt-media-bench-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const fs::path root = templ;

  std::printf("generating %d tagged tracks and %d videos...\n", tracks, videos);
  const std::vector<fs::path> audio = make_tracks(root, tracks);
  const std::vector<fs::path> video = make_videos(root, videos);
  if (audio.empty() || video.empty()) {
    std::printf("ffmpeg could not generate the media\n");
    return 1;
  }

  // Tags and stream facts alone: the work a scan does for every file.
  models::ScanConfig facts;
  facts.enable_video_metadata = true;
  const extractors::AudioMetadataExtractor audio_extractor;
  const extractors::VideoMetadataExtractor video_extractor(
      {.geocode = [](double, double) { return extractors::GeocodeAnswer{}; }});
  const double audio_ours =
      extractor_rate(audio_extractor, audio, "audio", facts, "track_artist", "audio extractor:");
  const double audio_peer = ffprobe_rate(*ffprobe, audio, "ffprobe on the tracks:");
  std::printf("ratio (audio extractor / ffprobe): %.2f\n", audio_ours / audio_peer);
  bench::figure("audio extractor rate", audio_ours, "files/s", "ffprobe", audio_peer);
  const double video_ours =
      extractor_rate(video_extractor, video, "video", facts, "video_width", "video extractor:");
  const double video_peer = ffprobe_rate(*ffprobe, video, "ffprobe on the videos:");
  std::printf("ratio (video extractor / ffprobe): %.2f\n", video_ours / video_peer);
  bench::figure("video extractor rate", video_ours, "files/s", "ffprobe", video_peer);

  // With the scan-time previews, as a scan writes them.
  models::ScanConfig previews = facts;
  previews.thumbnail_dir = (root / "previews").string();
  extractor_rate(audio_extractor, audio, "audio", previews, "thumbnail_path",
                 "audio extractor with waveforms:");
  extractor_rate(video_extractor, video, "video", previews, "thumbnail_path",
                 "video extractor with frames:");

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
