#include "lumatrove/vision/module.h"

// Defined when the module's code is linked into this program (the tests, the benchmarks); the
// programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_vision_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::vision {

util::FunctionModule<VisionModuleApi>& vision_module_slot() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static util::FunctionModule<VisionModuleApi> slot(
      {"lumatrove-vision.so", "lumatrove_vision_module_init", "libvips and libcurl",
       "are needed to read pictures for the CLIP model and the face networks and to download the "
       "CLIP model",
       kBuildPath, &lumatrove_vision_module_init});
  return slot;
}

const VisionModuleApi& vision_module() {
  return vision_module_slot().table();
}

}  // namespace lumatrove::vision
