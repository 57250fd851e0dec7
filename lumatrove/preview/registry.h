// The fixed table of previewable formats, their engines and engine versions, and lookups over it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/util/json_fwd.h"

namespace lumatrove::preview {

inline constexpr const char* kEngineImageRaster = "image-raster";
inline constexpr const char* kEngineFfmpegWaveform = "ffmpeg-waveform";
inline constexpr const char* kEngineFfmpegFrame = "ffmpeg-frame";
inline constexpr const char* kEngineRsvgSvg = "rsvg-svg";
inline constexpr const char* kEnginePdfiumPage = "pdfium-page";

// Each engine versions its own output contract; raising one marks that engine's previews outdated.
inline constexpr int kPreviewEngineVersion =
    2;  // first raster version that applies EXIF orientation
inline constexpr int kWaveformEngineVersion = 2;
inline constexpr int kFrameEngineVersion = 1;
inline constexpr int kSvgEngineVersion = 1;
inline constexpr int kPdfEngineVersion = 1;

inline constexpr const char* kPreviewOutputType = "image/jpeg";
inline constexpr const char* kWaveformOutputType = "image/png";
inline constexpr const char* kSvgOutputType = "image/png";

// The image output contract of the raster, frame and PDF engines.
inline constexpr int kPreviewMaxPx = 160;
inline constexpr int kPreviewJpegQuality = 85;

// One previewable format.
struct PreviewCapability {
  std::string format_key;
  std::string label;
  std::vector<std::string> mimes;       // lower case
  std::vector<std::string> extensions;  // lower case, with the dot
  std::string engine = kEngineImageRaster;
  int engine_version = kPreviewEngineVersion;
  std::string output_type = kPreviewOutputType;
  bool retry_meaningful = true;
  bool requires_original_online = true;
  std::optional<std::string> plugin{};

  // True when this machine can make the format's preview now (probe answers are cached).
  bool available() const;
};

// Every format in registry order.
const std::vector<PreviewCapability>& preview_capabilities();

// The format of a file, or nothing when unsupported. A recorded MIME type alone decides; the
// extension of `path_or_ext` (a path, a file name or a bare extension) is read only without one.
const PreviewCapability* capability_for(std::optional<std::string_view> mime_type,
                                        std::optional<std::string_view> path_or_ext);
// The format with that key (trimmed, lower-cased), or nothing.
const PreviewCapability* capability_for_key(std::string_view format_key);
bool is_supported(std::optional<std::string_view> mime_type,
                  std::optional<std::string_view> path_or_ext);

// The lower-cased extension with its dot read from a path, a file name or a bare extension, or
// nothing. Only the last suffix counts.
std::optional<std::string> read_extension(std::optional<std::string_view> path_or_ext);

// The formats in registry order; with `only_available`, those this machine can make now.
std::vector<const PreviewCapability*> supported_formats(bool only_available = false);
std::vector<std::string> format_keys();
// (accepted keys in registry order, rejected keys in request order); blanks and repeats skipped.
std::pair<std::vector<std::string>, std::vector<std::string>> validate_format_keys(
    const std::vector<std::string>& keys);
// The MIME types (extensions) of the keys, in key order; unknown keys contribute nothing.
std::vector<std::string> mimes_for_keys(const std::vector<std::string>& keys);
std::vector<std::string> extensions_for_keys(const std::vector<std::string>& keys);
// Every MIME type (extension) of the registry, sorted.
std::vector<std::string> all_preview_mimes();
std::vector<std::string> all_preview_extensions();

// The current engine version for the file, or nothing when unsupported.
std::optional<int> engine_version_for(std::optional<std::string_view> mime_type,
                                      std::optional<std::string_view> path_or_ext);

// A recorded version read as a whole number (an integer, or text holding one); nothing when
// absent (null) or unreadable.
std::optional<long long> read_recorded_version(const Json& recorded_version);
// Below the raster version; absent or unreadable: false.
bool is_outdated_version(const Json& recorded_version);
// Below the format's own engine version; no format, absent or unreadable: false.
bool is_outdated_version_for(const PreviewCapability* capability, const Json& recorded_version);
// Absent or unreadable: true; otherwise below the raster version.
bool is_orientation_unverified_version(const Json& recorded_version);

// One JSON object per format of supported_formats(only_available), availability asked now.
Json capability_payload(bool only_available = false);

// The five availability probes; each answer is worked out once and kept.
struct AvailabilityProbes {
  std::function<bool()> image_library;
  std::function<bool()> heif_decoder;
  std::function<bool()> ffmpeg;
  std::function<bool()> rsvg_convert;
  std::function<bool()> pdf_renderer;
};
// The probes used on this machine.
AvailabilityProbes default_availability_probes();
// Replaces the probes (an empty member keeps the default) and forgets the cached answers.
void set_availability_probes_for_test(AvailabilityProbes probes);
// Forgets the five cached answers, so the next question probes again. Thread-safe.
void reset_probe_cache_for_test();

}  // namespace lumatrove::preview
