// What lumatrove-vision.so brings: reading and transforming pictures for the CLIP model and the
// face networks with libvips, and the model's download with libcurl (the model itself is the CLIP
// module's). The module's entry registers its implementation in vision_libraries_slot(), loaded
// on the first picture or download; the program reaches those calls through it alone.
#pragma once

#include <filesystem>

#include "lumatrove/util/module_loader.h"
#include "lumatrove/vision/face_images.h"
#include "lumatrove/vision/image_transform.h"
#include "lumatrove/vision/model_download.h"

namespace lumatrove::vision {

// Each call is the same-named function of the module's files, and throws as it does.
// Thread-safe.
class VisionLibraries {
 public:
  virtual ~VisionLibraries() = default;
  virtual PreparedImage prepare_image_file(const std::filesystem::path& path,
                                           const TransformOptions& options) const = 0;
  virtual void download_vision_files(const DownloadPlan& plan,
                                     const DownloadOptions& options) const = 0;
  virtual RgbImage decode_rgb_image(const std::filesystem::path& path) const = 0;
  virtual RgbImage resize_rgb_image(const RgbImage& image, int width, int height) const = 0;
};

// The program's slot, where the module's entry registers its implementation.
util::ModuleSlot<VisionLibraries>& vision_libraries_slot();
// The registered implementation, the module loaded on first use. Throws util::ModuleMissing.
// Thread-safe.
inline const VisionLibraries& vision_libraries() {
  return vision_libraries_slot().get();
}

}  // namespace lumatrove::vision
