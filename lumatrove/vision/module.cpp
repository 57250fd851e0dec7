#include "lumatrove/vision/module.h"

namespace lumatrove::vision {

const util::ModuleSpec& vision_module_spec() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static const util::ModuleSpec spec{
      "lumatrove-vision.so",
      VISION_MODULE_ENTRY_NAME,
      "libvips and libcurl",
      "are needed to read pictures for the CLIP model and the face networks and to download the CLIP model",
      kBuildPath,
      vision_module_stamp()};
  return spec;
}

const VisionModuleApi& vision_module() {
  return *static_cast<const VisionModuleApi*>(util::load_module(vision_module_spec()));
}

}  // namespace lumatrove::vision
