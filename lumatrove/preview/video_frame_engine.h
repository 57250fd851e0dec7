// The video frame engine: one representative JPEG frame of a video, grabbed by ffmpeg from inside
// the video (never the first frame by default), with a second try when the first is near-black.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/preview/engine.h"
#include "lumatrove/preview/waveform_engine.h"  // ffmpeg_path()

namespace lumatrove::preview {

namespace fs = std::filesystem;

inline constexpr const char* kFrameEngine = "ffmpeg-frame";
inline constexpr double kFrameTimeoutSeconds = 60.0;
inline constexpr double kFrameProbeTimeoutSeconds = 10.0;
inline constexpr double kFramePrimaryFraction = 0.1;
inline constexpr double kFrameAlternateFraction = 0.35;
inline constexpr double kFrameUnknownPrimarySeconds = 3.0;
inline constexpr double kFrameEndMarginSeconds = 0.5;
inline constexpr double kBlackMeanThreshold = 12.0;
inline constexpr double kBlackStdThreshold = 6.0;
inline constexpr std::size_t kFrameErrorDetail = 300;

// <preview_dir>/<file_id>.jpg.
fs::path frame_path_for(const fs::path& preview_dir, std::int64_t file_id);

std::optional<fs::path> ffprobe_path();

struct VideoProbe {
  std::optional<double> duration{};
  std::optional<bool> has_video{};
};

// Duration and whether a video stream is listed; both absent without ffprobe or on any failure.
VideoProbe probe_video(const fs::path& source_path,
                       const std::optional<fs::path>& ffprobe_exe = std::nullopt,
                       double timeout = kFrameProbeTimeoutSeconds);

// (primary, alternate) seek times in seconds.
std::pair<double, double> select_seek_times(std::optional<double> duration);

// One frame grab. "-update 1" makes ffmpeg's image writer take `out_path` literally, "%" included.
std::vector<std::string> frame_args(const std::string& exe, const fs::path& source_path,
                                    double seek_seconds, const fs::path& out_path);

bool is_near_black(const fs::path& path) noexcept;
// Mean plus standard deviation of the grey levels, or -1.0 for a file that does not open.
double frame_score(const fs::path& path) noexcept;

// Never throws.
GenerationResult generate_frame(const fs::path& source_path, std::int64_t file_id,
                                const fs::path& preview_dir,
                                const std::optional<fs::path>& ffmpeg_exe = std::nullopt,
                                const std::optional<fs::path>& ffprobe_exe = std::nullopt,
                                double timeout = kFrameTimeoutSeconds);

// The sweep for ".lt-frame-" ... ".jpg.tmp". Never throws.
int cleanup_abandoned_frame_temps(const fs::path& preview_dir);

}  // namespace lumatrove::preview
