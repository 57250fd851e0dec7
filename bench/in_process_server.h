// The web server started on a thread of this process over a catalog, for the benchmarks that time
// its routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>
#include <utility>

#include "lumatrove/server/server.h"

namespace lumatrove::bench {

class InProcessServer {
 public:
  // Serves the catalog at `db_path` on a free loopback port; returns once it listens. Safe mode:
  // no presence sweep competes with the requests.
  explicit InProcessServer(const std::filesystem::path& db_path) {
    server::ServeOptions options;
    options.db_path = db_path.string();
    options.port = 0;
    options.safe_mode = true;
    seams_.out = &console_;
    seams_.configure_logging = false;
    seams_.stop_on_signals = false;
    std::promise<std::pair<server::LumatroveServer*, std::uint16_t>> listening;
    seams_.on_listening = [&listening](server::LumatroveServer& srv, std::uint16_t port) {
      listening.set_value({&srv, port});
    };
    serving_ = std::thread([this, options] { server::serve(options, seams_); });
    std::tie(server_, port_) = listening.get_future().get();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;
  ~InProcessServer() { stop(); }

  std::uint16_t port() const { return port_; }

  // Stops serving and waits for the server's thread; again is nothing.
  void stop() {
    if (!serving_.joinable()) return;
    if (const auto stop_serving = server_->instance().stop_serving_function()) stop_serving();
    serving_.join();
  }

 private:
  std::ostringstream console_;
  server::ServeSeams seams_;
  server::LumatroveServer* server_ = nullptr;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

}  // namespace lumatrove::bench
