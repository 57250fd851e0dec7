// A loopback HTTP server for the vision model's download tests: libmicrohttpd on 127.0.0.1 at
// a free port, serving files from memory the way each test needs and recording every request.
#pragma once

#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lumatrove::testing {

// How the server answers for one path.
enum class Serve {
  ranges,         // the file, or the range asked for (206)
  ignore_ranges,  // always the whole file (200)
  cut_half,       // announces the whole file, sends half of it and drops the connection
  redirect,       // 302 to the path held as the body
};

// A loopback HTTP server (libmicrohttpd on 127.0.0.1, a free port) that records every request.
class ModelServer {
 public:
  ModelServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, &handle,
                               this, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_END);
    if (daemon_) port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
  }
  ~ModelServer() {
    if (daemon_) MHD_stop_daemon(daemon_);
  }
  bool running() const { return daemon_ != nullptr; }

  std::string put(const std::string& path, std::string body, Serve how = Serve::ranges) {
    std::lock_guard lock(mu_);
    files_[path] = {std::move(body), how};
    return url(path);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // "GET /path" with " range=bytes=N-" when one was asked for, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  struct File {
    std::string body;
    Serve how = Serve::ranges;
  };
  struct Cut {
    std::string data;  // what is sent before the connection drops
  };

  static ssize_t read_cut(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
    const Cut& cut = *static_cast<Cut*>(cls);
    if (pos >= cut.data.size()) return MHD_CONTENT_READER_END_WITH_ERROR;
    const std::size_t n = std::min<std::size_t>(max, cut.data.size() - pos);
    std::memcpy(buf, cut.data.data() + pos, n);
    return static_cast<ssize_t>(n);
  }

  static MHD_Result reply(MHD_Connection* connection, unsigned status, const std::string& body,
                          const std::map<std::string, std::string>& headers = {}) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    for (const auto& [name, value] : headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
  }

  static MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char*,
                           const char*, const char*, std::size_t*, void**) {
    ModelServer& self = *static_cast<ModelServer*>(cls);
    const char* range = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Range");
    File file;
    {
      std::lock_guard lock(self.mu_);
      self.requests_.push_back(std::string("GET ") + url +
                               (range ? std::string(" range=") + range : ""));
      const auto it = self.files_.find(url);
      if (it == self.files_.end()) return reply(connection, 404, "not here");
      file = it->second;
    }
    switch (file.how) {
      case Serve::redirect:
        return reply(connection, 302, "", {{"Location", file.body}});
      case Serve::cut_half: {
        auto* cut = new Cut{file.body.substr(0, file.body.size() / 2)};
        MHD_Response* response = MHD_create_response_from_callback(
            file.body.size(), 4096, &read_cut, cut, [](void* p) { delete static_cast<Cut*>(p); });
        const MHD_Result result = MHD_queue_response(connection, 200, response);
        MHD_destroy_response(response);
        return result;
      }
      case Serve::ranges:
        if (range && std::strncmp(range, "bytes=", 6) == 0) {
          const std::size_t from = std::stoul(range + 6);
          if (from >= file.body.size()) return reply(connection, 416, "");
          return reply(connection, 206, file.body.substr(from),
                       {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(file.body.size() - 1) + "/" +
                                              std::to_string(file.body.size())}});
        }
        return reply(connection, 200, file.body);
      case Serve::ignore_ranges:
        return reply(connection, 200, file.body);
    }
    return MHD_NO;
  }

  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::vector<std::string> requests_;
};

}  // namespace lumatrove::testing
