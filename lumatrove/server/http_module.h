// The server floor's HTTP module, lumatrove-http.so: the libmicrohttpd daemon under HttpServer
// (server/http_listener.h). Loaded when a server starts, so that the commands that serve nothing
// start without libmicrohttpd and the TLS libraries it brings. Apart from lumatrove-server.so,
// whose image and PDF libraries a start would otherwise wait for.
#pragma once

#include <cstdint>

#include "lumatrove/util/module_loader.h"

struct MHD_Daemon;

namespace lumatrove::server {

class HttpServer;

struct HttpModuleApi {
  MHD_Daemon* (*start_listener)(HttpServer& server, int fd, bool ipv6);
  int (*quiesce_listener)(MHD_Daemon* daemon);
  void (*stop_listener)(MHD_Daemon* daemon);
};

// The program's slot for the module, where its entry registers the table.
util::FunctionModule<HttpModuleApi>& http_module_slot();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const HttpModuleApi& http_module();

}  // namespace lumatrove::server
