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

inline constexpr std::uint32_t HTTP_MODULE_ABI_VERSION = 1;
inline constexpr const char* HTTP_MODULE_ENTRY_NAME = "lumatrove_http_module";

struct HttpModuleApi {
  util::ModuleStamp stamp;
  MHD_Daemon* (*start_listener)(HttpServer& server, int fd, bool ipv6);
  int (*quiesce_listener)(MHD_Daemon* daemon);
  void (*stop_listener)(MHD_Daemon* daemon);
};

constexpr util::ModuleStamp http_module_stamp() {
  return {HTTP_MODULE_ABI_VERSION, static_cast<std::uint32_t>(sizeof(HttpModuleApi))};
}

const util::ModuleSpec& http_module_spec();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const HttpModuleApi& http_module();

}  // namespace lumatrove::server
