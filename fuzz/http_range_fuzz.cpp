// The Range header of a media request: the first 8 bytes give the file's size (little-endian),
// the rest is the header. A span always lies inside the file, start before end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lumatrove/server/routes/media.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t file_size = 0;
  std::size_t at = 0;
  for (; at < 8 && at < size; ++at) file_size |= static_cast<std::uint64_t>(data[at]) << (8 * at);
  // Small sizes are the interesting ones; keep some whole-range values too.
  if (size > 0 && (data[0] & 1)) file_size %= 4096;
  const std::string header(reinterpret_cast<const char*>(data) + at, size - at);
  using namespace lumatrove::server;
  for (const std::optional<std::string>& value : {std::optional<std::string>(header),
                                                  std::optional<std::string>("bytes=" + header)}) {
    const RangeAnswer answer = parse_range_header(value, file_size);
    if (const auto* span = std::get_if<ByteSpan>(&answer)) {
      if (span->start > span->end || span->end >= file_size) std::abort();
    }
  }
  return 0;
}
