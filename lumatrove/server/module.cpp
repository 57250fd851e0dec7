#include "lumatrove/server/module.h"

// Defined when the module's code is linked into this program (the tests, the benchmarks); the
// programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_server_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::server {

util::FunctionModule<ServerModuleApi>& server_module_slot() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static util::FunctionModule<ServerModuleApi> slot(
      {"lumatrove-server.so", "lumatrove_server_module_init", "libvips and poppler",
       "are needed to serve large previews and volume icons", kBuildPath,
       &lumatrove_server_module_init});
  return slot;
}

const ServerModuleApi& server_module() {
  return server_module_slot().table();
}

}  // namespace lumatrove::server
