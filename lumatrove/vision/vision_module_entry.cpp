// The entry of lumatrove-vision.so: the implementation over the module's files, which it
// registers in the program's slot as it loads.
#include "lumatrove/vision/vision_libraries.h"

namespace lumatrove::vision {
namespace {

// Backs the program's vision interface with this module's picture and download functions. The
// class holds no state and forwards its calls; the entry below offers one instance to the
// program's slot.
class VipsCurlLibraries final : public VisionLibraries {
 public:
  PreparedImage prepare_image_file(const std::filesystem::path& path,
                                   const TransformOptions& options) const override {
    // Without the `vision::` qualifier the name would find this member again and recurse without
    // end.
    return vision::prepare_image_file(path, options);
  }
  void download_vision_files(const DownloadPlan& plan,
                             const DownloadOptions& options) const override {
    vision::download_vision_files(plan, options);
  }
  RgbImage decode_rgb_image(const std::filesystem::path& path) const override {
    return vision::decode_rgb_image(path);
  }
  RgbImage resize_rgb_image(const RgbImage& image, int width, int height) const override {
    return vision::resize_rgb_image(image, width, height);
  }
};

}  // namespace
}  // namespace lumatrove::vision

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_vision_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove;
  static const vision::VipsCurlLibraries libraries;
  // On a version mismatch nothing is registered, yet the module's own version is still returned,
  // so the caller can compare the two.
  if (program_abi_version == util::kModuleAbiVersion) {
    vision::vision_libraries_slot().register_implementation(libraries);
  }
  return util::kModuleAbiVersion;
}
