// The entry of lumatrove-http.so: it registers the daemon's calls in the program's slot as it
// loads.
#include "lumatrove/server/http_listener.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_http_module_init(std::uint32_t program_abi_version) {
  using namespace lumatrove;
  if (program_abi_version == util::kModuleAbiVersion) {
    server::listener_daemons_slot().register_implementation(server::mhd_listener_daemons());
  }
  return util::kModuleAbiVersion;
}
