// The libmicrohttpd daemon under HttpServer (server/http_server.h): request assembly with the body
// limit, and the answers. It builds into lumatrove-http.so, so that only the programs that serve
// load libmicrohttpd; HttpServer calls it through server/http_module.h.
#pragma once

struct MHD_Daemon;

namespace lumatrove::server {

class HttpServer;

// The event loops that read requests and write answers, at most.
inline constexpr unsigned HTTP_EVENT_LOOPS_MAX = 4;

// Starts the daemon on the listening socket `fd` (IPv6 when `ipv6`) with `server`'s options and
// connection limit, reporting to `server`'s callbacks: a few event loops read every connection's
// request and write its answer, and the handlers run on threads of their own, kept between
// requests. Null when libmicrohttpd refuses; the socket is then still the caller's.
MHD_Daemon* start_listener(HttpServer& server, int fd, bool ipv6);
// Stops accepting; the listening socket, for the caller to close, or -1 when there is none.
int quiesce_listener(MHD_Daemon* daemon);
// Waits for the handlers at work, then ends the daemon and closes the connections that are left.
void stop_listener(MHD_Daemon* daemon);

}  // namespace lumatrove::server
