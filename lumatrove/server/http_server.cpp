// The libmicrohttpd listener: socket set-up, request assembly with the body limit, answers.
#include "lumatrove/server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server");
  return logger;
}

// What one connection's request has gathered so far; made when the request line arrives.
struct Pending {
  std::string raw_target;
  bool headers_seen = false;
  bool too_large = false;
  std::string body;
};

void* on_request_line(void* cls, const char* uri, MHD_Connection* /*connection*/) {
  static_cast<HttpServer*>(cls)->request_began();
  auto* pending = new Pending;
  pending->raw_target = uri ? uri : "";
  return pending;
}

void on_connection(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                   MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<HttpServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) server->connection_opened(connection, info->connect_fd);
  } else {
    server->connection_closed(connection);
  }
}

void on_completed(void* cls, MHD_Connection* /*connection*/, void** req_cls,
                  MHD_RequestTerminationCode /*code*/) {
  if (*req_cls) static_cast<HttpServer*>(cls)->request_ended();
  delete static_cast<Pending*>(*req_cls);
  *req_cls = nullptr;
}

MHD_Result collect_first(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* into = static_cast<std::map<std::string, std::string>*>(cls);
  if (key) into->emplace(key, value ? value : "");
  return MHD_YES;
}

MHD_Result collect_header(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* into = static_cast<std::map<std::string, std::string>*>(cls);
  if (key) into->emplace(util::to_lower_ascii(key), value ? value : "");
  return MHD_YES;
}

// Reads the next piece of a streamed body; a short source or a failure ends the answer.
ssize_t read_stream(void* cls, std::uint64_t pos, char* out, size_t max) {
  const auto& stream = *static_cast<std::shared_ptr<StreamedBody>*>(cls);
  try {
    const std::size_t n = stream->read(pos, out, max);
    if (n > 0) return static_cast<ssize_t>(n);
  } catch (const std::exception& e) {
    log().debug(std::string("streamed body failed: ") + e.what());
  }
  return MHD_CONTENT_READER_END_WITH_ERROR;
}

void free_stream(void* cls) {
  delete static_cast<std::shared_ptr<StreamedBody>*>(cls);
}

MHD_Response* make_response(const Response& answer) {
  if (answer.stream) {
    // HEAD answers keep the stream's length; libmicrohttpd never reads the body for them.
    return MHD_create_response_from_callback(
        answer.stream->length, answer.stream->block_size, &read_stream,
        new std::shared_ptr<StreamedBody>(answer.stream), &free_stream);
  }
  // For HEAD, libmicrohttpd sends the Content-Length of this body and not the body itself.
  return MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                         MHD_RESPMEM_MUST_COPY);
}

MHD_Result send(MHD_Connection* connection, const Response& answer) {
  MHD_Response* response = make_response(answer);
  if (!response) return MHD_NO;
  if (!answer.headers_only || !answer.content_type.empty()) {
    if (!answer.content_type.empty()) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    }
  }
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  // One request per connection.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

Response body_too_large(std::size_t limit) {
  return error_response(
      413, "Request body too large: the limit is " + std::to_string(limit) + " bytes.");
}

MHD_Result on_access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* upload_data, size_t* upload_data_size,
                     void** req_cls) {
  auto* server = static_cast<HttpServer*>(cls);
  auto* pending = static_cast<Pending*>(*req_cls);
  if (!pending) {
    server->request_began();
    pending = new Pending;
    pending->raw_target = url ? url : "";
    *req_cls = pending;
  }
  const std::size_t limit = server->options().max_body_bytes;
  if (!pending->headers_seen) {
    pending->headers_seen = true;
    // Refuse a declared oversize body before reading any of it; libmicrohttpd then closes the
    // connection instead of reading on.
    if (const char* declared = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                           MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      std::uint64_t length = 0;
      const char* end = declared + std::strlen(declared);
      const auto [ptr, ec] = std::from_chars(declared, end, length);
      if (ec == std::errc() && ptr == end && length > limit) {
        server->request_received(connection);
        return send(connection, body_too_large(limit));
      }
    }
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    // A body without a declared length (chunked) is cut off at the limit.
    if (pending->too_large || pending->body.size() + *upload_data_size > limit) {
      pending->too_large = true;
      pending->body.clear();
    } else {
      pending->body.append(upload_data, *upload_data_size);
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  server->request_received(connection);
  if (pending->too_large) return send(connection, body_too_large(limit));

  Request request;
  request.method = method ? method : "";
  const std::string& target = pending->raw_target;
  request.path = target.substr(0, target.find('?'));
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_first, &request.query);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &request.headers);
  request.body = std::move(pending->body);
  // The router answers a route's own failure; this is the last resort for a handler that throws
  // anyway (a failed allocation while building the answer).
  try {
    return send(connection, server->handler()(request));
  } catch (const std::exception& e) {
    log().error("request failed: " + request.method + " " + request.path + ": " +
                error_kind_name(e) + ": " + e.what());
  } catch (...) {
    log().error("request failed: " + request.method + " " + request.path);
  }
  return MHD_NO;  // closes the connection without an answer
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) {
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
  // ITC lets close() stop accepting while answers still in progress are written.
  unsigned flags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  if (ipv6) flags |= MHD_USE_IPv6;
  const rlim_t descriptors = raise_descriptor_limit();
  const std::size_t room =
      descriptors > DESCRIPTOR_RESERVE * 2 ? descriptors - DESCRIPTOR_RESERVE : descriptors / 2;
  connection_limit_ = std::max<std::size_t>(1, std::min(options_.max_connections, room));
  {
    std::lock_guard lock(watch_mu_);
    watch_stop_ = false;
  }
  watcher_ = std::thread([this] { watch_deadlines(); });
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &on_access, this, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_TIMEOUT, options_.idle_timeout_secs, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(connection_limit_), MHD_OPTION_URI_LOG_CALLBACK, &on_request_line,
      this, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this, MHD_OPTION_NOTIFY_CONNECTION,
      &on_connection, this, MHD_OPTION_END);
  if (!daemon_) {
    ::close(fd);
    {
      std::lock_guard lock(watch_mu_);
      watch_stop_ = true;
    }
    watch_wake_.notify_all();
    watcher_.join();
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
      // The connection's own thread then reads the end of its stream and closes it.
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
  const MHD_socket listener = MHD_quiesce_daemon(daemon_);
  if (listener != MHD_INVALID_SOCKET) ::close(listener);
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
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace lumatrove::server
