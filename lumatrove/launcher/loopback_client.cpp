#include "lumatrove/launcher/loopback_client.h"

#include <httplib.h>

#include <cmath>
#include <cstdint>
#include <ctime>

namespace lumatrove::launcher {

std::optional<LoopbackAnswer> loopback_exchange(const LoopbackRequest& request) {
  httplib::Client client(request.host, request.port);
  const auto secs = static_cast<time_t>(request.timeout_secs);
  const auto usecs = static_cast<time_t>(std::lround((request.timeout_secs - secs) * 1e6));
  client.set_connection_timeout(secs, usecs);
  client.set_read_timeout(secs, usecs);
  client.set_write_timeout(secs, usecs);
  httplib::Request outgoing;
  outgoing.method = request.method;
  outgoing.path = request.path;
  for (const auto& [name, value] : request.headers) outgoing.set_header(name, value);
  if (request.method == "POST") outgoing.body = request.body;
  std::string received;
  const std::size_t bound = request.max_answer_bytes;
  outgoing.content_receiver = [&received, bound](const char* data, std::size_t length,
                                                 std::uint64_t, std::uint64_t) {
    if (received.size() + length > bound) return false;
    received.append(data, length);
    return true;
  };
  const auto response = client.send(outgoing);
  if (!response) return std::nullopt;
  return LoopbackAnswer{response->status, std::move(received)};
}

}  // namespace lumatrove::launcher
