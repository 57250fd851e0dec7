// The video extractor: the scan-time frame preview, and, when the scan asks for them, the stream
// facts, camera and position that ffprobe reads from the container.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lumatrove/extractors/base.h"
#include "lumatrove/extractors/media_previews.h"
#include "lumatrove/extractors/photo.h"  // GeocodeFn
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::extractors {

namespace fs = std::filesystem;

// The "insight_source" word of an insight made from the stream facts.
inline constexpr const char* kVideoInsightSource = "ffprobe";
inline constexpr double kFfprobeTimeoutSecs = 10.0;

// The label of a video's width: "4K" from 3840, "1080p" from 1920, "720p" from 1280, "SD" from
// 640, nothing below.
std::optional<std::string> resolution_label(std::int64_t width);

// (latitude, longitude) in decimal degrees from an ISO 6709 location such as "+12.5-070.25/";
// whatever follows the longitude (an altitude, "CRS...", "/") is ignored. Nothing for text of
// another form.
std::optional<std::pair<double, double>> parse_iso6709(std::string_view text);

// The JSON object ffprobe prints for `path` (its streams and format), run as `ffprobe` with a
// hard time-out. Nothing for a failed start, a time-out, a non-zero exit, empty or unparsable
// output, or an object with neither streams nor a format. Never throws.
std::optional<Json> run_ffprobe(const fs::path& ffprobe, const fs::path& path,
                                double timeout_secs = kFfprobeTimeoutSecs);

// The metadata a probe answer gives: the first video stream's size and codec, the container's
// duration, camera make and model, position and place (through `geocode`, which may be empty),
// and the insight; members without a value stay empty. Never throws for a malformed answer; a
// geocoder failure only leaves the place out.
models::FileMetadata video_metadata(const Json& probe, const GeocodeFn& geocode);

// ffprobe's path through the outside-program finder, or nothing.
std::optional<fs::path> find_ffprobe_tool();

struct VideoExtractorOptions {
  std::function<std::optional<fs::path>()> find_ffprobe = find_ffprobe_tool;
  double probe_timeout_secs = kFfprobeTimeoutSecs;
  GeocodeFn geocode = default_geocode;
  PreviewWriter write_frame = default_frame_writer();
};

// Extractor for files of the "video" handler. Stateless apart from its options; safe to share.
class VideoMetadataExtractor final : public BaseExtractor {
 public:
  explicit VideoMetadataExtractor(VideoExtractorOptions options = {});

  // True when ffprobe can be found (looked up on every call).
  static bool is_available();

  // Always extracted. Writes the frame preview when the settings name a thumbnail folder and the
  // preview registry gives the file's extension to the frame engine ("thumbnail_path"). Runs
  // ffprobe once, killed after the time-out, unless settings are given with
  // enable_video_metadata off. Every failure only leaves its keys out. Never throws.
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig* config = nullptr) const override;

 private:
  VideoExtractorOptions options_;
};

// A video extractor with ffprobe, the default geocoder and the frame engine, for the registry.
std::unique_ptr<BaseExtractor> make_video_extractor();

}  // namespace lumatrove::extractors
