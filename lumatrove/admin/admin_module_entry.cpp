// The entry of lumatrove-admin.so: the table of its functions, which it registers in the program's
// slot as it loads.
#include "lumatrove/admin/module.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_admin_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove::support_bundle;
  static const AdminModuleApi api{&create_bundle};
  if (program_abi_version == lumatrove::util::MODULE_ABI_VERSION) {
    admin_module_slot().register_table(&api, sizeof api);
  }
  return lumatrove::util::MODULE_ABI_VERSION;
}
