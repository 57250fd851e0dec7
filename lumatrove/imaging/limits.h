// The decode limits every image reader applies before it trusts a file's own size claims, and
// the estimate of a decode's memory they are checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lumatrove/util/fs.h"

namespace lumatrove::imaging {

inline constexpr std::int64_t kDefaultImageMaxPixels = 500000000;
inline constexpr std::int64_t kDefaultImageMaxDimension = 65535;
inline constexpr std::int64_t kDefaultImageMaxMemoryBytes = 2147483648;

// What an image header tells about the memory its decode takes.
struct DecodeFootprint {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int bands = 0;             // samples per pixel of the decoded image
  int bytes_per_sample = 1;  // 1 for 8-bit samples, 2 for 16-bit, 4 for 32-bit and float
  // Bytes per pixel the decoder holds for the whole image beside its output: the DCT coefficients
  // of a progressive JPEG, the ARGB pixels of a lossless WebP; 0 for decoders that stream.
  int decoder_bytes_per_pixel = 0;
};

// The estimated decode memory the memory limit is checked against: pixels × the larger of 4 and
// bands × bytes_per_sample, plus pixels × decoder_bytes_per_pixel. Saturates at INT64_MAX.
std::int64_t estimated_decode_bytes(const DecodeFootprint& footprint);

// True when a WebP's first image (of a still or the first animation frame) is lossless, from the
// RIFF chunk headers read on `file`. Never throws.
bool is_lossless_webp(const util::FileDescriptor& file);

// a × b and a + b, saturating at INT64_MAX.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b);
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// Up to `size` bytes of `file` from `offset`; fewer at the end of the file. Throws
// std::system_error.
std::string read_at(const util::FileDescriptor& file, std::int64_t offset, std::size_t size);

}  // namespace lumatrove::imaging
