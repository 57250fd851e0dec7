// The outside programs of the ffmpeg and SVG engines, found without loading the preview module.
#include "lumatrove/preview/svg_engine.h"
#include "lumatrove/preview/waveform_engine.h"
#include "lumatrove/system/tools.h"

namespace lumatrove::preview {

std::optional<fs::path> ffmpeg_path() {
  return tools::find_tool("ffmpeg");
}

bool ffmpeg_available() {
  return ffmpeg_path().has_value();
}

std::optional<fs::path> find_rsvg_convert() {
  return tools::find_tool("rsvg-convert");
}

}  // namespace lumatrove::preview
