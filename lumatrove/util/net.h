// A loopback bind probe: whether a local port is free right now.
#pragma once

#include <string>

namespace lumatrove::util {

// True when an IPv4 stream socket can be bound to host:port right now (address reuse on, so
// sockets in TIME_WAIT do not count); never connects or disturbs the holder. "localhost" means
// 127.0.0.1; an IPv6 address or a name gives false. Never throws.
bool port_available(const std::string& host, int port);

}  // namespace lumatrove::util
