// Tiny CLIP models of the real architecture, written at test time: random weights as a
// .safetensors file with the model shape in its metadata, and a small merges file beside it.
#pragma once

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "lumatrove/vision/clip_config.h"
#include "lumatrove/vision/safetensors.h"
#include "lumatrove/vision/tokenizer.h"

namespace lumatrove::testing {

namespace fs = std::filesystem;

// A header line, then merges that build "hello", "photo", "cat" and "dog" as whole words.
inline const std::string kTinyMerges =
    "#version: 0.2\n"
    "h e\nl l\nhe ll\nhell o</w>\n"
    "p h\no t\nph ot\nphot o</w>\n"
    "c a\nca t</w>\n"
    "d o\ndo g</w>\n";
inline constexpr int kTinyMergeCount = 12;

// 224-pixel images in 32-pixel patches and 512-value embeddings, as the real model, with narrow
// one-layer towers.
inline vision::ClipConfig tiny_config() {
  vision::ClipConfig config;
  config.vision_width = 64;
  config.vision_layers = 1;
  config.vision_heads = 2;
  config.text_width = 32;
  config.text_layers = 1;
  config.text_heads = 2;
  config.vocab_size = 512 + kTinyMergeCount + 2;
  return config;
}

// Every parameter of `config` with seeded random values (layer-norm scales 1, biases 0).
inline std::vector<vision::TensorToWrite> random_weights(const vision::ClipConfig& config,
                                                         unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<vision::TensorToWrite> tensors;
  for (const auto& [name, shape] : vision::clip_parameter_shapes(config)) {
    vision::TensorToWrite tensor{name, shape, {}};
    std::int64_t count = 1;
    for (std::int64_t dim : shape) count *= dim;
    const bool norm = name.find("ln_") != std::string::npos;
    const bool scale = norm && name.ends_with(".weight");
    for (std::int64_t i = 0; i < count; ++i) {
      tensor.values.push_back(scale ? 1.0f : norm ? 0.0f : normal(rng));
    }
    tensors.push_back(std::move(tensor));
  }
  return tensors;
}

inline void write_gzip(const fs::path& path, const std::string& text) {
  gzFile file = gzopen(path.c_str(), "wb");
  gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
  gzclose(file);
}

// Writes `file_name` (the model library's safetensors name by default) and the gzip-compressed
// merges file into `dir`; returns the weight file.
inline fs::path write_tiny_model(const fs::path& dir,
                                 const std::string& file_name = "open_clip_model.safetensors",
                                 const vision::ClipConfig& config = tiny_config()) {
  fs::create_directories(dir);
  const fs::path weights = dir / file_name;
  vision::write_safetensors(weights, random_weights(config),
                            {{vision::kClipConfigMetadataKey, config.to_json_text()}});
  write_gzip(dir / vision::kTokenizerFileName, kTinyMerges);
  return weights;
}

}  // namespace lumatrove::testing
