// The vision floor's module, lumatrove-vision.so: reading and transforming pictures for the CLIP
// model and the face networks with libvips, and the model's download with libcurl (the model itself is the CLIP
// module's). Loaded on the first picture or download.
#pragma once

#include <cstdint>
#include <filesystem>

#include "lumatrove/util/module_loader.h"
#include "lumatrove/vision/face_images.h"
#include "lumatrove/vision/image_transform.h"
#include "lumatrove/vision/model_download.h"

namespace lumatrove::vision {

inline constexpr std::uint32_t VISION_MODULE_ABI_VERSION = 2;
inline constexpr const char* VISION_MODULE_ENTRY_NAME = "lumatrove_vision_module";

struct VisionModuleApi {
  util::ModuleStamp stamp;
  PreparedImage (*prepare_image_file)(const std::filesystem::path& path,
                                      const TransformOptions& options);
  void (*download_vision_files)(const DownloadPlan& plan, const DownloadOptions& options);
  RgbImage (*decode_rgb_image)(const std::filesystem::path& path);
  RgbImage (*resize_rgb_image)(const RgbImage& image, int width, int height);
};

constexpr util::ModuleStamp vision_module_stamp() {
  return {VISION_MODULE_ABI_VERSION, static_cast<std::uint32_t>(sizeof(VisionModuleApi))};
}

const util::ModuleSpec& vision_module_spec();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const VisionModuleApi& vision_module();

}  // namespace lumatrove::vision
