// A CLIP module from another build of the program: its table's version does not match.
#include "lumatrove/vision/clip_module.h"

namespace {

constexpr lumatrove::vision::ClipModuleApi other_build() {
  lumatrove::vision::ClipModuleApi api = lumatrove::vision::clip_module_api_layout();
  api.abi_version += 1;
  return api;
}

constexpr lumatrove::vision::ClipModuleApi kApi = other_build();

}  // namespace

extern "C" __attribute__((visibility("default"))) const lumatrove::vision::ClipModuleApi*
lumatrove_clip_module() {
  return &kApi;
}
