#include "lumatrove/admin/module.h"

namespace lumatrove::support_bundle {

const util::ModuleSpec& admin_module_spec() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static const util::ModuleSpec spec{"lumatrove-admin.so",
                                     ADMIN_MODULE_ENTRY_NAME,
                                     "libzip",
                                     "is needed to write the support bundle",
                                     kBuildPath,
                                     admin_module_stamp()};
  return spec;
}

const AdminModuleApi& admin_module() {
  return *static_cast<const AdminModuleApi*>(util::load_module(admin_module_spec()));
}

}  // namespace lumatrove::support_bundle
