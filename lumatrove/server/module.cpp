#include "lumatrove/server/module.h"

namespace lumatrove::server {

const util::ModuleSpec& server_module_spec() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static const util::ModuleSpec spec{"lumatrove-server.so",
                                     SERVER_MODULE_ENTRY_NAME,
                                     "libvips and poppler",
                                     "are needed to serve large previews and volume icons",
                                     kBuildPath,
                                     server_module_stamp()};
  return spec;
}

const ServerModuleApi& server_module() {
  return *static_cast<const ServerModuleApi*>(util::load_module(server_module_spec()));
}

}  // namespace lumatrove::server
