// The SVG engine: a PNG preview of an SVG drawing, rasterised by rsvg-convert.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "lumatrove/preview/engine.h"

namespace lumatrove::preview {

namespace fs = std::filesystem;

inline constexpr const char* kSvgEngine = "rsvg-svg";
inline constexpr int kSvgMaxPx = 640;
inline constexpr std::int64_t kSvgMaxSourceBytes = 20971520;
inline constexpr double kSvgTimeoutSeconds = 20.0;
inline constexpr std::size_t kSvgStderrKeptBytes = 400;

// The rsvg-convert program: tools::find_tool on the search path and the usual folders.
std::optional<fs::path> find_rsvg_convert();

struct SvgEngineOptions {
  double timeout = kSvgTimeoutSeconds;
  std::function<std::optional<fs::path>()> find_renderer = find_rsvg_convert;
};

// <preview_dir>/<file_id>.png.
fs::path svg_path_for(const fs::path& preview_dir, std::int64_t file_id);

// Writes <preview_dir>/<file_id>.png from the SVG at `source_path`, fitted within 640 x 640,
// validated and renamed into place. rsvg-convert runs without a shell under the time-out; on a
// time-out it is killed with its process group. Keeps no state; never throws.
GenerationResult generate_svg_preview(const fs::path& source_path, std::int64_t file_id,
                                      const fs::path& preview_dir,
                                      const SvgEngineOptions& options = {});

// The sweep for ".lt-svg-" ... ".png.tmp". Never throws.
int cleanup_abandoned_svg_temps(const fs::path& preview_dir);

}  // namespace lumatrove::preview
