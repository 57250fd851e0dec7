// The entry of lumatrove-launcher.so: it registers the loopback client in the program's slot as
// it loads.
#include "lumatrove/launcher/loopback_client.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_launcher_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove;
  if (program_abi_version == util::kModuleAbiVersion) {
    launcher::loopback_client_slot().register_implementation(launcher::curl_loopback_client());
  }
  return util::kModuleAbiVersion;
}
