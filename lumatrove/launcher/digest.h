// The SHA-256 digest that names lock files and provision markers.
#pragma once

#include <string>
#include <string_view>

namespace lumatrove::launcher {

// 64 lower-case hexadecimal digits. Throws RuntimeError when OpenSSL fails.
std::string sha256_hex(std::string_view data);

}  // namespace lumatrove::launcher
