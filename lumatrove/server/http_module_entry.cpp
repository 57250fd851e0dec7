// The entry of lumatrove-http.so: the table of its functions, which it registers in the program's
// slot as it loads.
#include "lumatrove/server/http_listener.h"
#include "lumatrove/server/http_module.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_http_module_init(std::uint32_t program_abi_version) {
  using namespace lumatrove::server;
  static const HttpModuleApi api{&start_listener, &quiesce_listener, &stop_listener};
  if (program_abi_version == lumatrove::util::MODULE_ABI_VERSION) {
    http_module_slot().register_table(&api, sizeof api);
  }
  return lumatrove::util::MODULE_ABI_VERSION;
}
