#include "lumatrove/server/http_module.h"

// Defined when the module's code is linked into this program (the tests, the benchmarks); the
// programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_http_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::server {

util::FunctionModule<HttpModuleApi>& http_module_slot() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static util::FunctionModule<HttpModuleApi> slot(
      {"lumatrove-http.so", "lumatrove_http_module_init", "libmicrohttpd",
       "is needed to serve the archive over HTTP", kBuildPath, &lumatrove_http_module_init});
  return slot;
}

const HttpModuleApi& http_module() {
  return http_module_slot().table();
}

}  // namespace lumatrove::server
