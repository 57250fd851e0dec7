// The Cookie header the access check reads: up to the first NUL byte the cookie's name, the rest
// the header. A found value never holds the pairs' separator and is trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lumatrove/server/access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string name = nul == std::string::npos ? "lumatrove_key" : input.substr(0, nul);
  const std::string header = nul == std::string::npos ? input : input.substr(nul + 1);
  using lumatrove::server::cookie_value;
  for (const std::string& asked : {name, lumatrove::server::access_cookie_name(8765)}) {
    if (const auto value = cookie_value(header, asked)) {
      if (value->find(';') != std::string::npos) std::abort();
      if (value->size() > header.size()) std::abort();
    }
  }
  return 0;
}
