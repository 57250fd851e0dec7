// The entry of lumatrove-http.so: its table.
#include "lumatrove/server/http_listener.h"
#include "lumatrove/server/http_module.h"

extern "C" __attribute__((visibility("default"))) const lumatrove::util::ModuleStamp*
lumatrove_http_module() {
  using namespace lumatrove::server;
  static const HttpModuleApi api{http_module_stamp(), &start_listener, &quiesce_listener,
                                 &stop_listener};
  return &api.stamp;
}
