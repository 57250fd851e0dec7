// The loopback HTTP listener: libmicrohttpd, with its handlers on threads kept between requests,
// one request per connection, a request-body limit, an idle time-out, a deadline for the whole
// request and a bound on the connections open at once. It parses HTTP; the routes are elsewhere.
//
// A client that sends its request a line at a time, each line inside the idle time-out, is cut
// off once the request's deadline has passed, so such clients hold a connection for seconds, not
// for ever; and up to max_connections of them (well past a thousand, the descriptor limit raised
// to fit) leave room for the page's own requests meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "lumatrove/server/http.h"
#include "lumatrove/util/thread.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace lumatrove::server {

// Bodies larger than this are refused with 413 before a byte of them is read.
inline constexpr std::size_t kMaxRequestBodyBytes = 1024 * 1024;
// A connection that sends nothing for this long is closed.
inline constexpr unsigned kIdleTimeoutSecs = 5;
// A request whose head and body have not all arrived this long after its connection opened is
// cut off, however steadily it trickles in.
inline constexpr unsigned kRequestDeadlineSecs = 10;
// Connections open at once; past them a new connection is closed at once. Lowered to fit the
// process's descriptor limit (raised to its hard limit at start) less kDescriptorReserve.
inline constexpr std::size_t kMaxConnections = 2048;
inline constexpr std::size_t kDescriptorReserve = 256;
// Connections the kernel queues before they are accepted: a burst of the page's requests and
// many clients at once are taken, not refused to retry a second later.
inline constexpr int kListenBacklog = 1024;

struct ListenerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;  // 0: any free port (see HttpServer::port)
  std::size_t max_body_bytes = kMaxRequestBodyBytes;
  unsigned idle_timeout_secs = kIdleTimeoutSecs;
  unsigned request_deadline_secs = kRequestDeadlineSecs;
  std::size_t max_connections = kMaxConnections;
};

// Answers one complete request; runs on one of the handler threads, many at once, so it must be
// thread-safe.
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
  // A connection opened (its socket `fd`), its request fully received, and the connection closed.
  void connection_opened(MHD_Connection* connection, int fd);
  void request_received(MHD_Connection* connection);
  void connection_closed(MHD_Connection* connection);

  // The connection bound in force once started. Never throws.
  std::size_t connection_limit() const { return connection_limit_; }

 private:
  // Cuts off, every quarter second, the connections whose request is past its deadline.
  void watch_deadlines();

  ListenerOptions options_;
  RequestHandler handler_;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t bound_port_ = 0;
  std::size_t connection_limit_ = 0;
  std::mutex mu_;
  std::condition_variable idle_;
  int in_flight_ = 0;  // requests whose request line has arrived and that are not yet answered

  // Connections whose request has not yet all arrived, with their socket and opening time. An
  // entry leaves before libmicrohttpd closes its socket, so a cut-off never reaches another
  // connection's descriptor.
  struct Arriving {
    int fd = -1;
    std::chrono::steady_clock::time_point opened;
    bool cut = false;
  };
  std::mutex watch_mu_;
  std::condition_variable watch_wake_;
  bool watch_stop_ = false;  // guarded by watch_mu_
  std::unordered_map<MHD_Connection*, Arriving> arriving_;  // guarded by watch_mu_
  util::Thread watcher_;
};

}  // namespace lumatrove::server
