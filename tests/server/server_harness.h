// A real server on a free loopback port for one test, and two small clients: libcurl for ordinary
// requests and a raw socket for what a well-behaved client never does.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumatrove/server/access.h"
#include "lumatrove/server/server.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::testing {

struct HttpReply {
  long status = 0;  // 0: no answer (connection closed)
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  Json json() const { return util::parse_json(body); }
};

struct RequestOptions {
  std::string body;
  std::vector<std::string> headers;  // "Name: value"; "Host: x" replaces the Host header
  // Sent without the server's secret, as another account of the machine or a web page would.
  bool anonymous = false;
};

// The secrets of the servers this process started, by port; a server started elsewhere is found
// through its owner-only file, as the command line finds it.
inline std::mutex& secrets_mutex() {
  static std::mutex mu;
  return mu;
}
inline std::map<std::uint16_t, std::string>& known_secrets() {
  static std::map<std::uint16_t, std::string> secrets;
  return secrets;
}
inline std::optional<std::string> secret_for(std::uint16_t port) {
  {
    std::lock_guard lock(secrets_mutex());
    if (const auto it = known_secrets().find(port); it != known_secrets().end()) return it->second;
  }
  return server::read_instance_secret(port);
}

// The secret header line for the server on `port`, or nothing when it has none.
inline std::optional<std::string> secret_header(std::uint16_t port) {
  const auto secret = secret_for(port);
  if (!secret) return std::nullopt;
  return std::string(server::kSecretHeader) + ": " + *secret;
}

inline std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

inline std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<std::map<std::string, std::string>*>(out)->emplace(name, value);
  }
  return size * count;
}

// One request to 127.0.0.1:port.
inline HttpReply http(std::uint16_t port, const std::string& method, const std::string& target,
                      const RequestOptions& options = {}) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  HttpReply reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!options.body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
  }
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (!options.anonymous) {
    if (const auto header = secret_header(port))
      headers = curl_slist_append(headers, header->c_str());
  }
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);  // a hung server fails the test, never hangs it
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

inline HttpReply get(std::uint16_t port, const std::string& target,
                     const RequestOptions& options = {}) {
  return http(port, "GET", target, options);
}

inline HttpReply post(std::uint16_t port, const std::string& target, const std::string& body = "",
                      std::vector<std::string> headers = {}) {
  return http(port, "POST", target, {body, std::move(headers)});
}

// A plain TCP connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    // A safety net so that a server that never answers fails the test instead of hanging it.
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Everything the server sends until it closes the connection; nothing when the safety limit
  // passed first.
  std::optional<std::string> read_until_closed() {
    std::string all;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return all;
      if (n < 0) {
        if (errno == ECONNRESET) return all;
        return std::nullopt;
      }
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// serve() on a free loopback port on its own thread, with the caller's seams; stopped and joined
// by the destructor.
class RunningServer {
 public:
  // Interrupt and termination signals reach the server only when `signals` is true.
  explicit RunningServer(server::ServeOptions options, server::ServeSeams seams = {},
                         bool signals = false)
      : keep_signals_(signals) {
    options.port = 0;
    seams.out = &out_;
    seams.configure_logging = false;
    if (!keep_signals_) seams.stop_on_signals = false;
    if (!seams.page) seams.page = dir_ / "no-page.html";
    using Listening = std::pair<std::shared_ptr<server::LumatroveServer>, std::uint16_t>;
    auto listening = std::make_shared<std::promise<Listening>>();
    auto ready = listening->get_future();
    // The state is kept alive here, so a test may still reach it after serve has returned.
    seams.on_listening = [listening](server::LumatroveServer& srv, std::uint16_t port) {
      listening->set_value({srv.shared_from_this(), port});
    };
    thread_ = std::thread([options, seams, listening] {
      try {
        server::serve(options, seams);
      } catch (...) {  // a server that never listened fails the constructor
        try {
          listening->set_exception(std::current_exception());
        } catch (const std::future_error&) {
        }
      }
    });
    if (ready.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("the server did not start");
    }
    try {
      std::tie(srv_, port_) = ready.get();
    } catch (...) {
      thread_.join();
      throw;
    }
    std::lock_guard lock(secrets_mutex());
    known_secrets()[port_] = srv_->instance().access()->secret();
  }

  ~RunningServer() {
    stop();
    std::lock_guard lock(secrets_mutex());
    if (const auto it = known_secrets().find(port_);
        it != known_secrets().end() && it->second == srv_->instance().access()->secret()) {
      known_secrets().erase(it);
    }
  }

  // Ends the serve loop as POST /shutdown would and waits for serve to return.
  void stop() {
    if (!thread_.joinable()) return;
    if (const auto stop_fn = srv_->instance().stop_serving_function()) stop_fn();
    thread_.join();
  }
  // Waits for serve to return by itself (after POST /shutdown).
  void wait_returned() { thread_.join(); }

  std::uint16_t port() const { return port_; }
  server::LumatroveServer& state() { return *srv_; }
  std::string output() const { return out_.str(); }
  const TempDir& dir() const { return dir_; }

 private:
  bool keep_signals_ = false;
  TempDir dir_;
  std::ostringstream out_;
  std::shared_ptr<server::LumatroveServer> srv_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace lumatrove::testing
