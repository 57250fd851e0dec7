// The listener: the socket, the connection bound, the deadlines and the orderly close; the
// libmicrohttpd daemon itself is in the HTTP module (server/http_listener.h).
#include "lumatrove/server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lumatrove/server/http_listener.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"

// Defined when the HTTP module's code is linked into this program (the tests, the benchmarks);
// the programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_http_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::server {

util::ModuleSlot<ListenerDaemons>& listener_daemons_slot() {
  static util::ModuleSlot<ListenerDaemons> slot(
      {"lumatrove-http.so", "lumatrove_http_module_init", "libmicrohttpd",
       "is needed to serve the archive over HTTP", LUMATROVE_MODULE_BUILD_COPY,
       &lumatrove_http_module_init});
  return slot;
}

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server");
  return logger;
}

// A listening TCP socket on host:port; throws RuntimeError with the system's reason.
int open_listener(const std::string& host, std::uint16_t port, bool& ipv6) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    ipv6 = false;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    ipv6 = true;
  } else {
    throw ValueError("not a numeric IP address: " + host);
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw RuntimeError(std::string("cannot create a socket: ") + std::strerror(errno));
  // SO_REUSEADDR only lets the bind pass over this port's connections in TIME_WAIT; Linux never
  // lets two sockets listen on one port with it. SO_REUSEPORT, which would, stays off.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, kListenBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    throw RuntimeError("cannot listen on " + host + ":" + std::to_string(port) + ": [Errno " +
                       std::to_string(error) + "] " + std::strerror(error));
  }
  return fd;
}

// Raises the soft descriptor limit to the hard one (a common soft limit of 1,024 would stop the
// server near a thousand connections); answers the soft limit then in force.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t{65536} : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
    log().debug("the descriptor limit stays at " + std::to_string(limit.rlim_cur));
  }
  return limit.rlim_cur == RLIM_INFINITY ? wanted : limit.rlim_cur;
}

}  // namespace

HttpServer::HttpServer(ListenerOptions options, RequestHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  close();
}

void HttpServer::start() {
  if (daemon_) throw RuntimeError("the HTTP server is already listening");
  bool ipv6 = false;
  const int fd = open_listener(options_.host, options_.port, ipv6);
  const rlim_t descriptors = raise_descriptor_limit();
  const std::size_t room =
      descriptors > kDescriptorReserve * 2 ? descriptors - kDescriptorReserve : descriptors / 2;
  connection_limit_ = std::max<std::size_t>(1, std::min(options_.max_connections, room));
  {
    std::lock_guard lock(watch_mu_);
    watch_stop_ = false;
  }
  watcher_ = util::Thread("lt-http-deadline", [this](std::stop_token) { watch_deadlines(); });
  const auto give_up = [this, fd] {
    ::close(fd);
    {
      std::lock_guard lock(watch_mu_);
      watch_stop_ = true;
    }
    watch_wake_.notify_all();
    watcher_.join();
  };
  try {
    daemon_ = listener_daemons_slot().get().start(*this, fd, ipv6);
  } catch (...) {  // the HTTP module is missing: its ImportError goes on to the caller
    give_up();
    throw;
  }
  if (!daemon_) {
    give_up();
    throw RuntimeError("cannot start the HTTP server on " + options_.host + ":" +
                       std::to_string(options_.port));
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    bound_port_ =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
}

void HttpServer::request_began() {
  std::lock_guard lock(mu_);
  ++in_flight_;
}

void HttpServer::request_ended() {
  std::lock_guard lock(mu_);
  if (--in_flight_ <= 0) idle_.notify_all();
}

void HttpServer::connection_opened(MHD_Connection* connection, int fd) {
  std::lock_guard lock(watch_mu_);
  arriving_[connection] = Arriving{fd, std::chrono::steady_clock::now(), false};
}

void HttpServer::request_received(MHD_Connection* connection) {
  std::lock_guard lock(watch_mu_);
  arriving_.erase(connection);
}

void HttpServer::connection_closed(MHD_Connection* connection) {
  std::lock_guard lock(watch_mu_);
  arriving_.erase(connection);
}

void HttpServer::watch_deadlines() {
  const auto deadline = std::chrono::seconds(options_.request_deadline_secs);
  std::unique_lock lock(watch_mu_);
  while (!watch_stop_) {
    watch_wake_.wait_for(lock, std::chrono::milliseconds(250));
    const auto now = std::chrono::steady_clock::now();
    std::size_t cut = 0;
    for (auto& [connection, arriving] : arriving_) {
      if (arriving.cut || now - arriving.opened < deadline) continue;
      // The daemon then reads the end of its stream and closes it.
      ::shutdown(arriving.fd, SHUT_RDWR);
      arriving.cut = true;
      ++cut;
    }
    if (cut > 0) {
      log().debug("cut off " + std::to_string(cut) + " connection(s) whose request took over " +
                  std::to_string(options_.request_deadline_secs) + " s to arrive");
    }
  }
}

void HttpServer::close(std::chrono::milliseconds grace) noexcept {
  if (!daemon_) return;
  // The module is loaded: the daemon came from it.
  const ListenerDaemons& daemons = listener_daemons_slot().get();
  const int listener = daemons.quiesce(daemon_);
  if (listener >= 0) ::close(listener);
  {
    // An answer being written (the one to POST /shutdown among them) gets the grace period.
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, grace, [this] { return in_flight_ <= 0; });
  }
  {
    std::lock_guard lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  daemons.stop(daemon_);
  daemon_ = nullptr;
}

}  // namespace lumatrove::server
