// The libmicrohttpd daemon under HttpServer (server/http_server.h): request assembly with the body
// limit, and the answers. It builds into lumatrove-http.so, so that only the programs that serve
// load libmicrohttpd (and the TLS libraries it brings), and apart from lumatrove-server.so, whose
// image and PDF libraries a start would otherwise wait for. The module's entry registers the
// daemon's calls in listener_daemons_slot(), through which HttpServer reaches them.
#pragma once

#include "lumatrove/util/module_loader.h"

struct MHD_Daemon;

namespace lumatrove::server {

class HttpServer;

// The event loops that read requests and write answers, at most.
inline constexpr unsigned kHttpEventLoopsMax = 4;

// What the HTTP module brings. Thread-safe.
class ListenerDaemons {
 public:
  virtual ~ListenerDaemons() = default;
  // Starts the daemon on the listening socket `fd` (IPv6 when `ipv6`) with `server`'s options
  // and connection limit, reporting to `server`'s callbacks: a few event loops read every
  // connection's request and write its answer, and the handlers run on threads of their own,
  // kept between requests. Null when libmicrohttpd refuses; the socket is then still the
  // caller's.
  virtual MHD_Daemon* start(HttpServer& server, int fd, bool ipv6) const = 0;
  // Stops accepting; the listening socket, for the caller to close, or -1 when there is none.
  virtual int quiesce(MHD_Daemon* daemon) const = 0;
  // Waits for the handlers at work, then ends the daemon and closes the connections that are
  // left.
  virtual void stop(MHD_Daemon* daemon) const = 0;
};

// The daemons over libmicrohttpd; defined in the module alone.
const ListenerDaemons& mhd_listener_daemons();

// The program's slot, where the module's entry registers mhd_listener_daemons(); get() loads the
// module on first use and throws util::ModuleMissing without it.
util::ModuleSlot<ListenerDaemons>& listener_daemons_slot();

}  // namespace lumatrove::server
