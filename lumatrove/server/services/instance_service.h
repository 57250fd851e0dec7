// This running instance: its address, token, start time and build, the console, the start-up
// warnings, the newest support bundle, the program starter and the hook that ends the serve loop.
//
// A service of the server (see catalog_service.h for the form they share): its own fields behind
// its own mutex, no call into another service while holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/server/access.h"
#include "lumatrove/server/console.h"
#include "lumatrove/server/programs.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/thread.h"

namespace lumatrove::server {

class InstanceService {
 public:
  struct Identity {
    std::string host;
    int port = 0;
    bool safe_mode = false;
    std::string instance_token;
    std::int64_t started_at = 0;
    Row build_info;
  };

  InstanceService(Identity identity, std::shared_ptr<Console> console,
                  ProgramStarter start_program);
  InstanceService(const InstanceService&) = delete;
  InstanceService& operator=(const InstanceService&) = delete;

  // Fixed at construction: never throw, thread-safe, references valid as long as the service.
  const std::string& host() const { return identity_.host; }
  int port() const { return identity_.port; }
  bool safe_mode() const { return identity_.safe_mode; }
  const std::string& instance_token() const { return identity_.instance_token; }
  // This run's secret, made at construction, and the checks against it; serve sets its port once
  // the listener is bound.
  const std::shared_ptr<Access>& access() const { return access_; }
  std::int64_t started_at() const { return identity_.started_at; }
  const Row& build() const { return identity_.build_info; }
  // Starts the file manager for the reveal routes.
  const ProgramStarter& program_starter() const { return start_program_; }
  // The lines for the person who started the server; Console is itself thread-safe.
  Console& console() { return *console_; }

  // The warnings serve collected at start-up, in order. Never throws; thread-safe.
  std::vector<std::string> startup_warnings() const;
  void add_startup_warning(const std::string& warning);

  // The newest support bundle this server wrote (diagnostics export), if any. Never throws;
  // thread-safe.
  std::optional<std::string> last_support_bundle_path() const;
  void set_last_support_bundle_path(const std::string& path);

  // Ends the serve loop from another thread (POST /shutdown); serve installs it. Thread-safe.
  void set_stop_serving(std::function<void()> stop);
  // What set_stop_serving installed (empty before); it must stay callable after the server is
  // gone, so it may only reference the listener. Thread-safe.
  std::function<void()> stop_serving_function() const;
  // Calls stop_serving_function() on a thread of its own ("lt-shutdown"), so that the caller's
  // answer is written before the listener closes; the thread is joined by this service. Throws
  // std::system_error when no thread can be started. Thread-safe.
  void stop_serving_soon();

 private:
  const Identity identity_;
  const std::shared_ptr<Console> console_;
  const ProgramStarter start_program_;
  const std::shared_ptr<Access> access_;

  mutable std::mutex mu_;
  std::vector<std::string> startup_warnings_;
  std::optional<std::string> last_support_bundle_path_;
  std::function<void()> stop_serving_;
  util::Thread stopping_;  // replaced and joined outside mu_
};

}  // namespace lumatrove::server
