// One HTTP exchange with a server on this machine, over libcurl. It builds into
// lumatrove-launcher.so, so that only the commands that talk to a running copy load the HTTP
// client and the TLS library it links; the module's entry registers the client in
// loopback_client_slot(), through which the rest of the program reaches it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/util/module_loader.h"

namespace lumatrove::launcher {

struct LoopbackRequest {
  std::string method;  // "GET" or "POST"
  std::string host;    // a numeric address or a name, without brackets
  int port = 0;
  std::string path;  // with its query
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // sent for POST
  double timeout_secs = 1.0;  // for connecting, and for each read and write
  std::size_t max_answer_bytes = 0;  // a longer body is no answer
};

struct LoopbackAnswer {
  int status = 0;
  std::string body;
};

// What the launcher module brings. Thread-safe.
class LoopbackClient {
 public:
  virtual ~LoopbackClient() = default;
  // The answer; nothing for a refused connection, a time-out or a body above the bound. Never
  // throws for a failed exchange.
  virtual std::optional<LoopbackAnswer> exchange(const LoopbackRequest& request) const = 0;
};

// The client over libcurl; defined in the module alone.
const LoopbackClient& curl_loopback_client();

// The program's slot, where the module's entry registers curl_loopback_client(); get() loads the
// module on first use and throws util::ModuleMissing without it.
util::ModuleSlot<LoopbackClient>& loopback_client_slot();

}  // namespace lumatrove::launcher
