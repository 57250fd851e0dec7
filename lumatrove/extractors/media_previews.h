// The scan-time previews of audio and video files, as the media extractors call them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lumatrove::extractors {

// Path of the preview written for (path, file id, preview folder), or nothing when it failed.
// May throw; a throw counts as a failure.
using PreviewWriter =
    std::function<std::optional<std::string>(const std::string&, std::int64_t, const std::string&)>;

// The waveform engine's PNG of an audio file. A failure is logged at debug level.
PreviewWriter default_waveform_writer();

// The frame engine's JPEG of a video file. A failure is logged at debug level.
PreviewWriter default_frame_writer();

}  // namespace lumatrove::extractors
