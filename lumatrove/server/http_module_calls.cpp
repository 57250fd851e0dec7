// The daemon's three calls, forwarded to the HTTP module; the module's own file defines the same
// functions, so a program that links that file never uses these.
#include "lumatrove/server/http_listener.h"
#include "lumatrove/server/http_module.h"

namespace lumatrove::server {

MHD_Daemon* start_listener(HttpServer& server, int fd, bool ipv6) {
  return http_module().start_listener(server, fd, ipv6);
}

int quiesce_listener(MHD_Daemon* daemon) {
  return http_module().quiesce_listener(daemon);
}

void stop_listener(MHD_Daemon* daemon) {
  http_module().stop_listener(daemon);
}

}  // namespace lumatrove::server
