// The embedding blob that every writer and reader of vision_embeddings shares, and the default
// model's names.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lumatrove::models {

inline constexpr const char* kDefaultModelArch = "ViT-B-32";
inline constexpr const char* kDefaultPretrained = "openai";
// Architecture and pretrained tag joined by "/".
inline constexpr const char* kDefaultModelName = "ViT-B-32/openai";
inline constexpr int kDefaultEmbeddingDimension = 512;

// `dimension` 32-bit IEEE floats, little-endian, packed without header; L2-normalised.
using EmbeddingBlob = std::vector<std::uint8_t>;

// Packs floats into the blob form (as given; normalising is the caller's job).
EmbeddingBlob encode_embedding(std::span<const float> values);
// Unpacks a blob; throws ValueError when its length is not a multiple of 4 or is zero.
std::vector<float> decode_embedding(std::span<const std::uint8_t> blob);

}  // namespace lumatrove::models
