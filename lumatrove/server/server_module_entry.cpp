// The entry of lumatrove-server.so: it registers the picture answers in the program's slot as it
// loads.
#include "lumatrove/server/routes/picture_images.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_server_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove;
  if (program_abi_version == util::kModuleAbiVersion) {
    server::picture_images_slot().register_implementation(server::vips_picture_images());
  }
  return util::kModuleAbiVersion;
}
