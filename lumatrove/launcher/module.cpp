#include "lumatrove/launcher/module.h"

// Defined when the module's code is linked into this program (the tests, the benchmarks); the
// programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_launcher_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::launcher {

util::FunctionModule<LauncherModuleApi>& launcher_module_slot() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static util::FunctionModule<LauncherModuleApi> slot(
      {"lumatrove-launcher.so", "lumatrove_launcher_module_init", "libcurl",
       "is needed to reach a running copy of Lumatrove", kBuildPath,
       &lumatrove_launcher_module_init});
  return slot;
}

const LauncherModuleApi& launcher_module() {
  return launcher_module_slot().table();
}

}  // namespace lumatrove::launcher
