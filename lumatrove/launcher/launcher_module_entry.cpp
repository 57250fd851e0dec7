// The entry of lumatrove-launcher.so: its table.
#include "lumatrove/launcher/module.h"

extern "C" __attribute__((visibility("default"))) const lumatrove::util::ModuleStamp*
lumatrove_launcher_module() {
  using namespace lumatrove::launcher;
  static const LauncherModuleApi api{launcher_module_stamp(), &loopback_exchange};
  return &api.stamp;
}
