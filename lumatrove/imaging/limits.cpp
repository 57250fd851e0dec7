/*
 * Estimates how much memory decoding an image takes and finds out from a WebP's chunk headers
 * whether its first image is lossless. The estimate is built wholly on the saturating helpers, so
 * huge claimed dimensions give a huge result instead of wrapping to a small one. The WebP walk
 * reads through read_at, which moves the descriptor's offset, so callers cannot rely on the
 * position afterwards.
 */
#include "lumatrove/imaging/limits.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>

#include "lumatrove/util/logging_setup.h"

namespace lumatrove::imaging {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.extractors.photo");
  return logger;
}

}  // namespace

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

std::string read_at(const util::FileDescriptor& file, std::int64_t offset, std::size_t size) {
  if (::lseek(file.get(), offset, SEEK_SET) < 0) {
    throw std::system_error(errno, std::generic_category(), "seek");
  }
  std::string out(size, '\0');
  // The string is cut to the bytes really read, so callers detect the end of the file by comparing
  // sizes.
  out.resize(file.read_up_to(out.data(), size));
  return out;
}

std::int64_t estimated_decode_bytes(const DecodeFootprint& f) {
  const std::int64_t pixels = saturating_mul(f.width, f.height);
  // The floor of 4 bytes applies to small pixels: 1000 × 1000 with 3 bands of 8 bits counts
  // 4,000,000 bytes, and 4 decoder bytes per pixel raise that to 8,000,000. Negative bands or
  // sample sizes count as 0.
  const std::int64_t output = std::max<std::int64_t>(
      4, saturating_mul(std::max(f.bands, 0), std::max(f.bytes_per_sample, 0)));
  return saturating_add(saturating_mul(pixels, output),
                        saturating_mul(pixels, std::max(f.decoder_bytes_per_pixel, 0)));
}

bool is_lossless_webp(const util::FileDescriptor& file) {
  try {
    const std::string riff = read_at(file, 0, 12);
    if (riff.size() < 12 || !riff.starts_with("RIFF") || riff.compare(8, 4, "WEBP") != 0) {
      return false;
    }
    // Chunk headers only: a fourcc and a little-endian size, payloads padded to even lengths. An
    // animation's first frame (ANMF) holds its image chunks after a 16-byte frame header.
    std::int64_t offset = 12;
    std::int64_t end = file.size();
    // The cap of 64 chunks bounds the reads on a file made of many tiny chunks; running out counts
    // as not lossless.
    for (int chunks = 0; chunks < 64 && offset + 8 <= end; ++chunks) {
      const std::string chunk = read_at(file, offset, 8);
      if (chunk.size() < 8) return false;
      const std::uint32_t size =
          static_cast<std::uint8_t>(chunk[4]) | static_cast<std::uint8_t>(chunk[5]) << 8 |
          static_cast<std::uint8_t>(chunk[6]) << 16 |
          static_cast<std::uint32_t>(static_cast<std::uint8_t>(chunk[7])) << 24;
      const std::string_view fourcc(chunk.data(), 4);
      if (fourcc == "VP8L") return true;
      if (fourcc == "VP8 ") return false;
      if (fourcc == "ANMF") {
        // The walk steps into the frame and stops at its end, so later frames are not looked at.
        // An ANMF at offset 44 with size 1000 sets the end to at most 1052 and continues at 68.
        end = std::min<std::int64_t>(end, offset + 8 + size);
        offset += 8 + 16;
        continue;
      }
      // The odd bit adds the padding byte: a payload of 5 bytes advances by 8 + 5 + 1 = 14.
      offset += 8 + size + (size & 1);
    }
  } catch (const std::exception& e) {
    log().debug(std::string("WebP chunk walk failed: ") + e.what());
  }
  return false;
}

}  // namespace lumatrove::imaging
