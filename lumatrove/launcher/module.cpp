#include "lumatrove/launcher/module.h"

namespace lumatrove::launcher {

const util::ModuleSpec& launcher_module_spec() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static const util::ModuleSpec spec{"lumatrove-launcher.so",
                                     LAUNCHER_MODULE_ENTRY_NAME,
                                     "libcurl",
                                     "is needed to reach a running copy of Lumatrove",
                                     kBuildPath,
                                     launcher_module_stamp()};
  return spec;
}

const LauncherModuleApi& launcher_module() {
  return *static_cast<const LauncherModuleApi*>(util::load_module(launcher_module_spec()));
}

}  // namespace lumatrove::launcher
