// The libmicrohttpd daemon: request assembly with the body limit, answers.
#include "lumatrove/server/http_listener.h"

#include <microhttpd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "lumatrove/server/http_server.h"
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

}  // namespace

MHD_Daemon* start_listener(HttpServer& server, int fd, bool ipv6) {
  // ITC lets close() stop accepting while answers still in progress are written.
  unsigned flags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  if (ipv6) flags |= MHD_USE_IPv6;
  HttpServer* cls = &server;
  return MHD_start_daemon(
      flags, 0, nullptr, nullptr, &on_access, cls, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_TIMEOUT, server.options().idle_timeout_secs,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(server.connection_limit()),
      MHD_OPTION_URI_LOG_CALLBACK, &on_request_line, cls, MHD_OPTION_NOTIFY_COMPLETED,
      &on_completed, cls, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, cls, MHD_OPTION_END);
}

int quiesce_listener(MHD_Daemon* daemon) {
  const MHD_socket listener = MHD_quiesce_daemon(daemon);
  return listener == MHD_INVALID_SOCKET ? -1 : listener;
}

void stop_listener(MHD_Daemon* daemon) {
  MHD_stop_daemon(daemon);
}

}  // namespace lumatrove::server
