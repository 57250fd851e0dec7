#include "lumatrove/util/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "lumatrove/util/text.h"

namespace lumatrove::util {

bool port_available(const std::string& host, int port) {
  if (port < 0 || port > 65535) return false;
  const std::string numeric = to_lower_ascii(host) == "localhost" ? std::string("127.0.0.1") : host;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // An IPv4 probe: an IPv6 address (even ::1) cannot be bound by it and so never reads as free.
  if (inet_pton(AF_INET, numeric.c_str(), &address.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace lumatrove::util
