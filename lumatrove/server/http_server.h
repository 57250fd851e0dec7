// The loopback HTTP listener: libmicrohttpd with one thread per connection, one request per
// connection, a request-body limit and an idle time-out. It parses HTTP; the routes are elsewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "lumatrove/server/http.h"

struct MHD_Daemon;

namespace lumatrove::server {

// Bodies larger than this are refused with 413 before a byte of them is read.
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 1024 * 1024;
// A connection that sends nothing for this long is closed.
inline constexpr unsigned IDLE_TIMEOUT_SECS = 5;

struct ListenerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;  // 0: any free port (see HttpServer::port)
  std::size_t max_body_bytes = MAX_REQUEST_BODY_BYTES;
  unsigned idle_timeout_secs = IDLE_TIMEOUT_SECS;
};

// Answers one complete request; runs on the connection's own thread, so it must be thread-safe.
// Router::handle answers a route's exception itself; an exception that still escapes the handler
// ends that request only, logged, with the connection closed without an answer.
using RequestHandler = std::function<Response(const Request&)>;

class HttpServer {
 public:
  HttpServer(ListenerOptions options, RequestHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. The address must be a numeric IPv4 or IPv6 address. Address reuse is off:
  // a port that another socket listens on cannot be bound again. Throws RuntimeError naming the
  // address and the system's reason ("Address already in use") when binding fails.
  void start();
  // The bound port (the chosen one when started with port 0); 0 before start().
  std::uint16_t port() const { return bound_port_; }

  // Stops accepting, lets requests already received finish (at most `grace`), then ends the
  // listener and closes the connections that are left. Idempotent.
  void close(std::chrono::milliseconds grace = std::chrono::seconds(5)) noexcept;

  // What the libmicrohttpd callbacks reach; public for them only.
  const ListenerOptions& options() const { return options_; }
  const RequestHandler& handler() const { return handler_; }
  void request_began();
  void request_ended();

 private:
  ListenerOptions options_;
  RequestHandler handler_;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t bound_port_ = 0;
  std::mutex mu_;
  std::condition_variable idle_;
  int in_flight_ = 0;  // requests whose request line has arrived and that are not yet answered
};

}  // namespace lumatrove::server
