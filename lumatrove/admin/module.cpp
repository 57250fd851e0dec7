#include "lumatrove/admin/module.h"

// Defined when the module's code is linked into this program (the tests, the benchmarks); the
// programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_admin_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::support_bundle {

util::FunctionModule<AdminModuleApi>& admin_module_slot() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static util::FunctionModule<AdminModuleApi> slot(
      {"lumatrove-admin.so", "lumatrove_admin_module_init", "libzip",
       "is needed to write the support bundle", kBuildPath, &lumatrove_admin_module_init});
  return slot;
}

const AdminModuleApi& admin_module() {
  return admin_module_slot().table();
}

}  // namespace lumatrove::support_bundle
