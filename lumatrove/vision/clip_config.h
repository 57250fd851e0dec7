// The shape of a CLIP model (its two towers) and the parameter names and shapes a weight file
// must hold for it. Torch-free, so tests and tools can write weight files of any size.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumatrove::vision {

// Metadata key of a weight file that declares its own (smaller) model shape as JSON.
inline constexpr const char* kClipConfigMetadataKey = "clip_config";

struct ClipConfig {
  int image_size = 224;
  int patch_size = 32;
  int vision_width = 768;
  int vision_layers = 12;
  int vision_heads = 12;
  int context_length = 77;
  int vocab_size = 49408;
  int text_width = 512;
  int text_layers = 12;
  int text_heads = 8;
  int embed_dim = 512;

  int grid() const { return image_size / patch_size; }
  // Throws ValueError naming the first inconsistent member (a width not divisible by its
  // heads, an image size not a multiple of the patch size, a size below 1).
  void validate() const;
  // The members as a JSON text, the form kClipConfigMetadataKey holds.
  std::string to_json_text() const;
  // Parses that form; members left out keep the defaults. Throws ValueError.
  static ClipConfig from_json_text(std::string_view text);
};

// The built-in shape of an architecture ("ViT-B-32"), or nothing for an unknown name.
std::optional<ClipConfig> builtin_clip_config(std::string_view arch);

// The model's shape for a weight file's metadata: the declared kClipConfigMetadataKey when
// present, else the architecture's built-in one. Throws ValueError for an unknown architecture or
// an invalid declaration.
ClipConfig clip_config_for(std::string_view arch,
                           const std::map<std::string, std::string>& metadata);

using ParameterShapes = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

// Every parameter of the model with its shape, under the usual CLIP state-dict names
// ("visual.conv1.weight", "transformer.resblocks.0.attn.in_proj_weight", "text_projection", ...).
ParameterShapes clip_parameter_shapes(const ClipConfig& config);

}  // namespace lumatrove::vision
