// The model's evaluation transform of an image file: decode, display orientation, RGB, shortest
// side resized to the model's size (bicubic), centre crop, and per-channel normalisation.
// Torch-free (libvips).
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vips {
class VImage;
}

namespace lumatrove::vision {

namespace fs = std::filesystem;

inline constexpr std::array<float, 3> kClipMean = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr std::array<float, 3> kClipStd = {0.26862954f, 0.26130258f, 0.27577711f};

// Channel-major (3 x size x size) normalised values.
using PreparedImage = std::vector<float>;

struct TransformOptions {
  int image_size = 224;
  // Whether HEIF files can be decoded; default: the image library's HEIF loader.
  std::function<bool()> heif_available{};
};

// The transform of the file at `path`. A large JPEG is decoded at a reduced scale (shrink on
// load) that keeps its shortest side at least twice the image size. Throws RuntimeError naming the
// path when a ".heic" or
// ".heif" file meets no HEIF decoder; OsError "Cannot open image: <path>: <error>" when the file
// cannot be opened or read; RuntimeError "Image decode failed: <path>: <error>" otherwise. In the
// vision module: the program calls it through vision_libraries() (vision/vision_libraries.h).
PreparedImage prepare_image_file(const fs::path& path, const TransformOptions& options = {});

// The transform of an already decoded image (orientation is applied here). Throws vips::VError.
PreparedImage prepare_image(const vips::VImage& image, int image_size = 224);

}  // namespace lumatrove::vision
