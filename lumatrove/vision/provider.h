// The vision provider interface and the embedding blob that every writer and reader of
// vision_embeddings shares. Torch-free: the model lives behind this interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrove::vision {

inline constexpr const char* DEFAULT_MODEL_ARCH = "ViT-B-32";
inline constexpr const char* DEFAULT_PRETRAINED = "openai";
// Architecture and pretrained tag joined by "/".
inline constexpr const char* DEFAULT_MODEL_NAME = "ViT-B-32/openai";
inline constexpr int DEFAULT_EMBEDDING_DIMENSION = 512;

// `dimension` 32-bit IEEE floats, little-endian, packed without header; L2-normalised.
using EmbeddingBlob = std::vector<std::uint8_t>;

// Turns an image file or a text query into an embedding in one shared space. One provider is
// shared by every user in a process; implementations serialise inference themselves when it is
// not safe for concurrent calls.
class VisionProvider {
 public:
  virtual ~VisionProvider() = default;
  // Throws OsError when the file cannot be opened or read, RuntimeError when decoding or
  // encoding fails.
  virtual EmbeddingBlob embed_image(const std::filesystem::path& path) = 0;
  // Throws RuntimeError.
  virtual EmbeddingBlob embed_text(const std::string& query) = 0;
  // Stable model identifier stored with every embedding, e.g. "ViT-B-32/openai".
  virtual std::string model_name() const = 0;
  virtual int embedding_dimension() const = 0;
};

// Builds the default provider (ViT-B-32 with the weights the model cache finds, or from
// `cache_dir`). Loading takes seconds; callers build it once. Throws VisionLibraryMissing-style
// errors when the runtime is absent and RuntimeError when the model cannot load.
std::shared_ptr<VisionProvider> make_default_provider(
    const std::optional<std::filesystem::path>& cache_dir = {});

// Packs floats into the blob form (as given; normalising is the caller's job).
EmbeddingBlob encode_embedding(std::span<const float> values);
// Unpacks a blob; throws ValueError when its length is not a multiple of 4 or is zero.
std::vector<float> decode_embedding(std::span<const std::uint8_t> blob);

}  // namespace lumatrove::vision
