/*
 * Converts embeddings to bytes and back by copying the floats' memory, with no header: 3 floats
 * make 12 bytes.
 */
#include "lumatrove/models/embedding.h"

#include <bit>
#include <cstring>
#include <string>

#include "lumatrove/util/errors.h"

namespace lumatrove::models {

static_assert(std::endian::native == std::endian::little,
              "the embedding blob is little-endian; add byte swapping for this platform");

EmbeddingBlob encode_embedding(std::span<const float> values) {
  EmbeddingBlob blob(values.size() * sizeof(float));
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (!values.empty()) std::memcpy(blob.data(), values.data(), blob.size());
  return blob;
}

std::vector<float> decode_embedding(std::span<const std::uint8_t> blob) {
  // Ten bytes leave a remainder of 2 and throw, as does an empty blob.
  if (blob.empty() || blob.size() % sizeof(float) != 0) {
    throw ValueError("embedding blob of " + std::to_string(blob.size()) +
                     " bytes is not a whole number of 32-bit floats");
  }
  std::vector<float> values(blob.size() / sizeof(float));
  std::memcpy(values.data(), blob.data(), blob.size());
  return values;
}

}  // namespace lumatrove::models
