// The picture transforms and the model's download, forwarded to the module; the module's own files
// define the same functions, so a program that links those files never uses these.
#include "lumatrove/vision/module.h"

namespace lumatrove::vision {

PreparedImage prepare_image_file(const fs::path& path, const TransformOptions& options) {
  return vision_module().prepare_image_file(path, options);
}

void download_vision_files(const DownloadPlan& plan, const DownloadOptions& options) {
  vision_module().download_vision_files(plan, options);
}

RgbImage decode_rgb_image(const std::filesystem::path& path) {
  return vision_module().decode_rgb_image(path);
}

RgbImage resize_rgb_image(const RgbImage& image, int width, int height) {
  return vision_module().resize_rgb_image(image, width, height);
}

}  // namespace lumatrove::vision
