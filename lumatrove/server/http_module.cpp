#include "lumatrove/server/http_module.h"

namespace lumatrove::server {

const util::ModuleSpec& http_module_spec() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static const util::ModuleSpec spec{"lumatrove-http.so",
                                     HTTP_MODULE_ENTRY_NAME,
                                     "libmicrohttpd",
                                     "is needed to serve the archive over HTTP",
                                     kBuildPath,
                                     http_module_stamp()};
  return spec;
}

const HttpModuleApi& http_module() {
  return *static_cast<const HttpModuleApi*>(util::load_module(http_module_spec()));
}

}  // namespace lumatrove::server
