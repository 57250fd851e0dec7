// The entry of lumatrove-launcher.so: the table of its functions, which it registers in the
// program's slot as it loads.
#include "lumatrove/launcher/module.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_launcher_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove::launcher;
  static const LauncherModuleApi api{&loopback_exchange};
  if (program_abi_version == lumatrove::util::MODULE_ABI_VERSION) {
    launcher_module_slot().register_table(&api, sizeof api);
  }
  return lumatrove::util::MODULE_ABI_VERSION;
}
