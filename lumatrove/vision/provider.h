// The vision provider interface. Torch-free: the model lives behind this interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/models/embedding.h"

namespace lumatrove::vision {

// The model names and the blob form are shared with the catalog's queries.
using models::kDefaultEmbeddingDimension;
using models::kDefaultModelArch;
using models::kDefaultModelName;
using models::kDefaultPretrained;
using models::EmbeddingBlob;
using models::decode_embedding;
using models::encode_embedding;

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

}  // namespace lumatrove::vision
