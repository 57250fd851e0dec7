// The spectrogram engine: an on-demand 960 x 256 PNG drawn by ffmpeg, stored under "spec" in the
// preview directory, with one generation per file id at a time and failures remembered a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumatrove/preview/engine.h"
#include "lumatrove/preview/waveform_engine.h"  // ffmpeg_path(), validate_waveform_file()

namespace lumatrove::preview {

namespace fs = std::filesystem;

inline constexpr int kSpectrogramWidth = 960;
inline constexpr int kSpectrogramHeight = 256;
inline constexpr int kSpectrogramMaxDecodeSeconds = 3600;
inline constexpr double kSpectrogramTimeoutSeconds = 120.0;
inline constexpr double kSpecRetrySeconds = 600.0;
inline constexpr std::size_t kSpecMemoSize = 1024;
inline constexpr std::size_t kSpectrogramErrorDetail = 300;

// Answered instead of a result while another thread generates the same id.
struct InFlight {
  bool operator==(const InFlight&) const = default;
};
inline constexpr InFlight kInFlight{};

using SpectrogramAnswer = std::variant<GenerationResult, InFlight>;

// <preview_dir>/spec/<file_id>.png.
fs::path spectrogram_path_for(const fs::path& preview_dir, std::int64_t file_id);

// "-update 1" makes ffmpeg's image writer take `out_path` literally, "%" included.
std::vector<std::string> spectrogram_args(const std::string& exe, const fs::path& source_path,
                                          const fs::path& out_path);

// Never throws.
GenerationResult generate_spectrogram(const fs::path& source_path, std::int64_t file_id,
                                      const fs::path& preview_dir,
                                      const std::optional<fs::path>& ffmpeg_exe = std::nullopt,
                                      double timeout = kSpectrogramTimeoutSeconds);

// The id's remembered failure while it is at most 600 s old.
std::optional<std::string> memoized_failure(std::int64_t file_id);

SpectrogramAnswer generate_spectrogram_single_flight(
    const fs::path& source_path, std::int64_t file_id, const fs::path& preview_dir,
    const std::optional<fs::path>& ffmpeg_exe = std::nullopt,
    double timeout = kSpectrogramTimeoutSeconds);

// Forgets every in-flight id and every remembered failure, and restores the real clock.
void reset_runtime_state_for_test();

// The monotonic clock the memo reads; tests move it forward.
using SpectrogramClock = std::function<std::chrono::steady_clock::time_point()>;
void set_spectrogram_clock_for_test(SpectrogramClock clock);

}  // namespace lumatrove::preview
