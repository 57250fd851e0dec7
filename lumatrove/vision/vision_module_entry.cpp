// The entry of lumatrove-vision.so: its table.
#include "lumatrove/vision/module.h"

extern "C" __attribute__((visibility("default"))) const lumatrove::util::ModuleStamp*
lumatrove_vision_module() {
  using namespace lumatrove::vision;
  static const VisionModuleApi api{vision_module_stamp(), &prepare_image_file,
                                   &download_vision_files, &decode_rgb_image,
                                   &resize_rgb_image};
  return &api.stamp;
}
