// CLIP model shapes and parameter names.
#include "lumatrove/vision/clip_config.h"

#include <nlohmann/json.hpp>

#include "lumatrove/util/errors.h"

namespace lumatrove::vision {

namespace {

// Turns a weight file's metadata or an architecture name into a ClipConfig, and a ClipConfig into
// the list of parameters its model needs. One table ties JSON names to members, and validation,
// writing and parsing all walk it. A declared shape is parsed over the defaults and then validated
// before it is returned. The parameter list makes no checks of its own, so a hand-built config
// should go through validate() first; a zero patch size would divide by zero in grid().
struct Member {
  const char* name;
  int ClipConfig::*field;
};

// Table order is the order of the JSON text and of the positivity checks. A ClipConfig member left
// out here would be neither written, accepted when parsing nor checked for being positive.
constexpr Member kMembers[] = {
    {"image_size", &ClipConfig::image_size},     {"patch_size", &ClipConfig::patch_size},
    {"vision_width", &ClipConfig::vision_width}, {"vision_layers", &ClipConfig::vision_layers},
    {"vision_heads", &ClipConfig::vision_heads}, {"context_length", &ClipConfig::context_length},
    {"vocab_size", &ClipConfig::vocab_size},     {"text_width", &ClipConfig::text_width},
    {"text_layers", &ClipConfig::text_layers},   {"text_heads", &ClipConfig::text_heads},
    {"embed_dim", &ClipConfig::embed_dim},
};

void add_tower(ParameterShapes& out, const std::string& prefix, int width, int layers) {
  const std::int64_t w = width;
  for (int i = 0; i < layers; ++i) {
    const std::string block = prefix + "transformer.resblocks." + std::to_string(i) + ".";
    // Query, key and value projections are stacked in one matrix, hence three times the width:
    // 2304 x 768 for width 768. Using the 64-bit w keeps these products out of int arithmetic.
    out.push_back({block + "attn.in_proj_weight", {3 * w, w}});
    out.push_back({block + "attn.in_proj_bias", {3 * w}});
    out.push_back({block + "attn.out_proj.weight", {w, w}});
    out.push_back({block + "attn.out_proj.bias", {w}});
    out.push_back({block + "ln_1.weight", {w}});
    out.push_back({block + "ln_1.bias", {w}});
    // Shapes are output by input: the first layer widens 768 to 3072, and c_proj below narrows it
    // back, so its dimensions are swapped.
    out.push_back({block + "mlp.c_fc.weight", {4 * w, w}});
    out.push_back({block + "mlp.c_fc.bias", {4 * w}});
    out.push_back({block + "mlp.c_proj.weight", {w, 4 * w}});
    out.push_back({block + "mlp.c_proj.bias", {w}});
    out.push_back({block + "ln_2.weight", {w}});
    out.push_back({block + "ln_2.bias", {w}});
  }
}

}  // namespace

void ClipConfig::validate() const {
  // Must run before the remainder tests below, which would divide by zero for a zero patch size or
  // head count.
  for (const Member& member : kMembers) {
    if (this->*member.field < 1) {
      throw ValueError(std::string("model shape member ") + member.name + " must be positive");
    }
  }
  if (image_size % patch_size != 0) {
    throw ValueError("image_size must be a multiple of patch_size");
  }
  if (vision_width % vision_heads != 0) {
    throw ValueError("vision_width must be divisible by vision_heads");
  }
  if (text_width % text_heads != 0) throw ValueError("text_width must be divisible by text_heads");
}

std::string ClipConfig::to_json_text() const {
  // The ordered type keeps the table's order; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const Member& member : kMembers) doc[member.name] = this->*member.field;
  return doc.dump();
}

ClipConfig ClipConfig::from_json_text(std::string_view text) {
  // The false turns parse exceptions off, so malformed text comes back as a discarded value and is
  // reported as ValueError.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw ValueError("model shape declaration is not a JSON object");
  }
  ClipConfig config;
  for (auto& [key, value] : doc.items()) {
    const Member* found = nullptr;
    for (const Member& member : kMembers) {
      if (key == member.name) found = &member;
    }
    if (!found) throw ValueError("unknown model shape member " + key);
    // A value written as 12.0 is a float to the parser and is refused too.
    if (!value.is_number_integer())
      throw ValueError("model shape member " + key + " is not a number");
    config.*found->field = value.get<int>();
  }
  // Checked only once all members are set, because they are judged together with the defaults:
  // declaring just vision_width 100 fails, as 100 is not divisible by the default 12 heads.
  config.validate();
  return config;
}

std::optional<ClipConfig> builtin_clip_config(std::string_view arch) {
  if (arch == "ViT-B-32") return ClipConfig{};
  return std::nullopt;
}

ClipConfig clip_config_for(std::string_view arch,
                           const std::map<std::string, std::string>& metadata) {
  // A declaration wins even over a known architecture, and an invalid one throws instead of
  // falling back.
  if (const auto it = metadata.find(kClipConfigMetadataKey); it != metadata.end()) {
    return ClipConfig::from_json_text(it->second);
  }
  if (auto config = builtin_clip_config(arch)) return *config;
  throw ValueError("unknown model architecture " + std::string(arch));
}

ParameterShapes clip_parameter_shapes(const ClipConfig& c) {
  ParameterShapes out;
  const std::int64_t vw = c.vision_width, tw = c.text_width, grid = c.grid();
  out.push_back({"visual.class_embedding", {vw}});
  // One row per patch plus one for the class embedding: 224 / 32 gives a grid of 7, so 7 * 7 + 1 =
  // 50 rows.
  out.push_back({"visual.positional_embedding", {grid * grid + 1, vw}});
  out.push_back({"visual.proj", {vw, c.embed_dim}});
  out.push_back({"visual.conv1.weight", {vw, 3, c.patch_size, c.patch_size}});
  out.push_back({"visual.ln_pre.weight", {vw}});
  out.push_back({"visual.ln_pre.bias", {vw}});
  add_tower(out, "visual.", c.vision_width, c.vision_layers);
  out.push_back({"visual.ln_post.weight", {vw}});
  out.push_back({"visual.ln_post.bias", {vw}});
  out.push_back({"positional_embedding", {c.context_length, tw}});
  out.push_back({"text_projection", {tw, c.embed_dim}});
  // An empty shape means a scalar, not a tensor without elements.
  out.push_back({"logit_scale", {}});
  out.push_back({"token_embedding.weight", {c.vocab_size, tw}});
  add_tower(out, "", c.text_width, c.text_layers);
  out.push_back({"ln_final.weight", {tw}});
  out.push_back({"ln_final.bias", {tw}});
  return out;
}

}  // namespace lumatrove::vision
