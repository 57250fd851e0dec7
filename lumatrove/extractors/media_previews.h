// The scan-time previews of audio and video files, as the media extractors call them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/util/logging_setup.h"
#include "lumatrove/models/records.h"
#include "lumatrove/models/scan_config.h"

namespace lumatrove::extractors {

// Path of the preview written for (path, file id, preview folder), or nothing when it failed.
// May throw; a throw counts as a failure.
using PreviewWriter =
    std::function<std::optional<std::string>(const std::string&, std::int64_t, const std::string&)>;

// The scan-time preview of a media file: when the settings name a preview folder and the registry
// gives the file (by its extension) to `engine`, and that engine is available, the path `writer`
// answers. A throw logs one debug line naming `what` and the file, and answers nothing.
std::optional<std::string> scan_time_preview(const models::HashedRecord& rec,
                                             const models::ScanConfig* config,
                                             std::string_view engine, const PreviewWriter& writer,
                                             std::string_view what, const logging::Logger& logger);

// The waveform engine's PNG of an audio file. A failure is logged at debug level.
PreviewWriter default_waveform_writer();

// The frame engine's JPEG of a video file. A failure is logged at debug level.
PreviewWriter default_frame_writer();

}  // namespace lumatrove::extractors
