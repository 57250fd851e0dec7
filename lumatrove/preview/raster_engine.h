// The raster image engine: one JPEG preview of a photo or other raster image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lumatrove/imaging/limits.h"
#include "lumatrove/preview/engine.h"

namespace lumatrove::preview {

namespace fs = std::filesystem;

inline constexpr const char* kRasterEngine = "image-raster";

struct RasterEngineOptions {
  // The format's runtime plugin ("libheif" registers the HEIF decoder first), when known.
  std::optional<std::string> plugin{};
  // Header limits checked before any pixel is decoded; the photo extractor's defaults.
  std::int64_t max_pixels = imaging::kDefaultImageMaxPixels;
  std::int64_t max_dimension = imaging::kDefaultImageMaxDimension;
  std::int64_t max_memory_bytes = imaging::kDefaultImageMaxMemoryBytes;
};

// Writes <preview_dir>/<file_id>.jpg from the image at `source_path`: display orientation,
// at most 160 px a side, validated, then renamed into place. An image whose header exceeds the
// limits fails with "decode" before decoding; JPEG and WebP decode at reduced scale, other
// formats stream through a box shrink. Keeps no state; never throws.
GenerationResult generate_preview(const fs::path& source_path, std::int64_t file_id,
                                  const fs::path& preview_dir,
                                  const RasterEngineOptions& options = {});

}  // namespace lumatrove::preview
