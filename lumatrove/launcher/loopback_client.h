// One HTTP exchange with a server on this machine, over libcurl. It builds into
// lumatrove-launcher.so, so that only the commands that talk to a running copy load the HTTP
// client and the TLS library it links; the rest of the program calls it through
// launcher/module.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The answer; nothing for a refused connection, a time-out or a body above the bound. Never
// throws for a failed exchange (the program's forwarder throws util::ModuleMissing when the
// module is missing). Thread-safe.
std::optional<LoopbackAnswer> loopback_exchange(const LoopbackRequest& request);

}  // namespace lumatrove::launcher
