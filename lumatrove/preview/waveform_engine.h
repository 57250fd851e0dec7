// The waveform engine: a transparent 640 x 160 PNG of an audio file's peak and RMS amplitude,
// decoded by ffmpeg within a byte cap and a wall-clock deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/preview/engine.h"

namespace lumatrove::preview {

namespace fs = std::filesystem;

inline constexpr const char* kWaveformEngine = "ffmpeg-waveform";
inline constexpr int kWaveformWidth = 640;
inline constexpr int kWaveformHeight = 160;
inline constexpr int kWaveformSampleRate = 4000;
inline constexpr int kWaveformMaxDecodeSeconds = 3600;
inline constexpr double kWaveformTimeoutSeconds = 120.0;
inline constexpr std::size_t kMicroBucketSamples = 400;
inline constexpr std::size_t kWaveformMaxMicroBuckets = 36000;
inline constexpr std::size_t kWaveformMaxBytes = 28865536;
inline constexpr std::size_t kWaveformReadChunk = 65536;
inline constexpr std::size_t kWaveformStderrKept = 4096;
inline constexpr double kNormalizeFloor = 0.05;

// One bucket's amplitude, both in 0..1.
struct PeakRms {
  double peak = 0.0;
  double rms = 0.0;
  bool operator==(const PeakRms&) const = default;
};

// Folds little-endian signed 16-bit samples into (peak, RMS) buckets without keeping the stream.
class PeakAccumulator {
 public:
  explicit PeakAccumulator(std::size_t span = kMicroBucketSamples,
                           std::size_t limit = kWaveformMaxMicroBuckets);

  void feed(std::string_view data);
  // Closes a partly filled bucket when there is room, then answers the peaks or the pairs.
  std::vector<double> finish();
  std::vector<PeakRms> finish_buckets();

  std::uint64_t samples_seen() const { return samples_seen_; }

 private:
  void close_bucket();

  std::size_t span_;
  std::size_t limit_;
  std::vector<PeakRms> buckets_;
  double open_peak_ = 0.0;
  double open_sum_squares_ = 0.0;
  std::size_t open_count_ = 0;
  std::optional<unsigned char> carry_;
  std::uint64_t samples_seen_ = 0;
};

// <preview_dir>/<file_id>.png.
fs::path waveform_path_for(const fs::path& preview_dir, std::int64_t file_id);

std::optional<fs::path> ffmpeg_path();
bool ffmpeg_available();

// The decode to raw mono s16le on standard output; `native_rate` keeps the source's rate.
std::vector<std::string> decode_args(const std::string& exe, const fs::path& source_path,
                                     bool native_rate = false);

struct PeaksAnswer {
  std::optional<std::vector<PeakRms>> peaks{};
  std::string error{};
};

// Decodes at 4000 samples per second, once more at the source's rate when that gives nothing.
// Never throws.
PeaksAnswer extract_peaks(const fs::path& source_path,
                          const std::optional<fs::path>& ffmpeg_exe = std::nullopt,
                          double timeout = kWaveformTimeoutSeconds,
                          std::size_t max_bytes = kWaveformMaxBytes);

// Columns of `width` taking the largest peak and RMS of the pairs each covers.
std::vector<PeakRms> resample_columns(const std::vector<PeakRms>& pairs, int width);

// Draws the waveform and writes it as PNG. Peaks are clamped to 0..1 and RMS to 0..peak.
// Throws vips::VError or std::exception.
void render_waveform_png(const std::vector<PeakRms>& peaks, const fs::path& out_path,
                         int width = kWaveformWidth, int height = kWaveformHeight);
// Bare numbers, each a peak equal to its RMS.
void render_waveform_png(const std::vector<double>& peaks, const fs::path& out_path,
                         int width = kWaveformWidth, int height = kWaveformHeight);

// (true, "") for a written PNG that decodes; otherwise false and the first failed check.
std::pair<bool, std::string> validate_waveform_file(const fs::path& path) noexcept;

GenerationResult generate_waveform(const fs::path& source_path, std::int64_t file_id,
                                   const fs::path& preview_dir,
                                   const std::optional<fs::path>& ffmpeg_exe = std::nullopt,
                                   double timeout = kWaveformTimeoutSeconds);

// The sweep for ".lt-wave-" ... ".png.tmp". Never throws.
int cleanup_abandoned_wave_temps(const fs::path& preview_dir);

}  // namespace lumatrove::preview
