// The entry of lumatrove-server.so: the table of its functions, which it registers in the program's
// slot as it loads.
#include "lumatrove/server/module.h"
#include "lumatrove/server/routes/picture_images.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_server_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove::server;
  static const ServerModuleApi api{&large_image, &large_pdf_page, &fitted_rgba_png};
  if (program_abi_version == lumatrove::util::MODULE_ABI_VERSION) {
    server_module_slot().register_table(&api, sizeof api);
  }
  return lumatrove::util::MODULE_ABI_VERSION;
}
