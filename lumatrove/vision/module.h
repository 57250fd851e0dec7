// The vision floor's module, lumatrove-vision.so: reading and transforming pictures for the CLIP
// model and the face networks with libvips, and the model's download with libcurl (the model itself
// is the CLIP module's). Loaded on the first picture or download.
#pragma once

#include <cstdint>
#include <filesystem>

#include "lumatrove/util/module_loader.h"
#include "lumatrove/vision/face_images.h"
#include "lumatrove/vision/image_transform.h"
#include "lumatrove/vision/model_download.h"

namespace lumatrove::vision {

struct VisionModuleApi {
  PreparedImage (*prepare_image_file)(const std::filesystem::path& path,
                                      const TransformOptions& options);
  void (*download_vision_files)(const DownloadPlan& plan, const DownloadOptions& options);
  RgbImage (*decode_rgb_image)(const std::filesystem::path& path);
  RgbImage (*resize_rgb_image)(const RgbImage& image, int width, int height);
};

// The program's slot for the module, where its entry registers the table.
util::FunctionModule<VisionModuleApi>& vision_module_slot();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const VisionModuleApi& vision_module();

}  // namespace lumatrove::vision
