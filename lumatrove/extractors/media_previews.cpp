// The scan-time previews of audio and video files, as the media extractors call them.
#include "lumatrove/extractors/media_previews.h"

#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/preview/engines.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/preview/video_frame_engine.h"
#include "lumatrove/preview/waveform_engine.h"
#include "lumatrove/util/log_failure.h"

namespace lumatrove::extractors {

namespace {

// The engine's output path, or nothing after one debug line naming the failure.
std::optional<std::string> output_of(const preview::GenerationResult& result,
                                     std::string_view module, std::string_view what,
                                     const std::string& path) {
  // A result marked ok but carrying no path is treated as a failure too. The line is logged under
  // the name passed in `module`, so it appears with the audio or video extractor that wanted the
  // preview.
  if (result.ok && result.output_path) return result.output_path;
  logging::named_logger(module).debug(std::string(what) + " generation failed for " + path + ": " +
                                      result.error_category.value_or("error") + ": " +
                                      result.error_message);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> scan_time_preview(const models::HashedRecord& rec,
                                             const models::ScanConfig* config,
                                             std::string_view engine, const PreviewWriter& writer,
                                             std::string_view what, const logging::Logger& logger) {
  // An empty writer simply turns previews off, like a missing configuration or folder.
  if (!config || !config->thumbnail_dir || !writer) return std::nullopt;
  try {
    const preview::PreviewCapability* capability = preview::capability_for(std::nullopt, rec.path);
    // The null test must come first, since the other two read through the pointer. A file that
    // belongs to a different engine gets no preview here, even if that engine could make one.
    if (!capability || capability->engine != engine || !capability->available()) {
      return std::nullopt;
    }
    auto written = writer(rec.path, rec.file_id, *config->thumbnail_dir);
    // An empty path is treated like no path, so callers never receive an empty string.
    if (written && !written->empty()) return written;
  } catch (...) {
    // The lookup and the writer are both inside the try block, so a preview that throws costs the
    // file its preview but does not disturb the caller's extraction.
    util::log_swallowed_failure(logger, what, rec.path, "no scan-time preview",
                                logging::Level::DEBUG);
  }
  return std::nullopt;
}

// The writer captures nothing and can be kept for any length of time. Failures reported in the
// result are logged by output_of; a throw passes through to the catch in scan_time_preview.
PreviewWriter default_waveform_writer() {
  return [](const std::string& path, std::int64_t file_id, const std::string& preview_dir) {
    return output_of(
        preview::generate_with_engine(preview::kEngineFfmpegWaveform, {path, file_id, preview_dir}),
        "lumatrove.extractors.audio", "waveform", path);
  };
}

PreviewWriter default_frame_writer() {
  return [](const std::string& path, std::int64_t file_id, const std::string& preview_dir) {
    return output_of(preview::generate_with_engine(preview::kEngineFfmpegFrame,
                                                   {path, file_id, preview_dir}),
                     "lumatrove.extractors.video", "frame", path);
  };
}

}  // namespace lumatrove::extractors
