// Pictures for the face networks: decoded in display orientation and resized, as 8-bit RGB. Built
// into the vision module; the program reaches them through vision/vision_libraries.h.
#pragma once

#include <filesystem>

#include "lumatrove/vision/face_nets.h"

namespace lumatrove::vision {

// The image at `path` in display orientation, as RGB. Throws OsError when the file cannot be
// opened and RuntimeError when it cannot be decoded (or the image library is unavailable).
RgbImage decode_rgb_image(const std::filesystem::path& path);

// `image` resized with bilinear resampling to width x height. Throws RuntimeError when the image
// library fails.
RgbImage resize_rgb_image(const RgbImage& image, int width, int height);

}  // namespace lumatrove::vision
