// The scan-time previews of audio and video files, as the media extractors call them.
#include "lumatrove/extractors/media_previews.h"

#include "lumatrove/logging_setup.h"
#include "lumatrove/preview/video_frame_engine.h"
#include "lumatrove/preview/waveform_engine.h"

namespace lumatrove::extractors {

namespace {

// The engine's output path, or nothing after one debug line naming the failure.
std::optional<std::string> output_of(const preview::GenerationResult& result,
                                     std::string_view module, std::string_view what,
                                     const std::string& path) {
  if (result.ok && result.output_path) return result.output_path;
  logging::named_logger(module).debug(std::string(what) + " generation failed for " + path + ": " +
                                      result.error_category.value_or("error") + ": " +
                                      result.error_message);
  return std::nullopt;
}

}  // namespace

PreviewWriter default_waveform_writer() {
  return [](const std::string& path, std::int64_t file_id, const std::string& preview_dir) {
    return output_of(preview::generate_waveform(path, file_id, preview_dir),
                     "lumatrove.extractors.audio", "waveform", path);
  };
}

PreviewWriter default_frame_writer() {
  return [](const std::string& path, std::int64_t file_id, const std::string& preview_dir) {
    return output_of(preview::generate_frame(path, file_id, preview_dir),
                     "lumatrove.extractors.video", "frame", path);
  };
}

}  // namespace lumatrove::extractors
