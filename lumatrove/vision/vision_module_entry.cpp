// The entry of lumatrove-vision.so: the table of its functions, which it registers in the program's
// slot as it loads.
#include "lumatrove/vision/module.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_vision_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove::vision;
  static const VisionModuleApi api{&prepare_image_file, &download_vision_files, &decode_rgb_image,
                                   &resize_rgb_image};
  if (program_abi_version == lumatrove::util::MODULE_ABI_VERSION) {
    vision_module_slot().register_table(&api, sizeof api);
  }
  return lumatrove::util::MODULE_ABI_VERSION;
}
