// The entry of lumatrove-admin.so: its table.
#include "lumatrove/admin/module.h"

extern "C" __attribute__((visibility("default"))) const lumatrove::util::ModuleStamp*
lumatrove_admin_module() {
  using namespace lumatrove::support_bundle;
  static const AdminModuleApi api{admin_module_stamp(), &create_bundle};
  return &api.stamp;
}
