// Where vision weights may be on this computer: the one list of model-cache folders and the
// lookups over it. Pure filesystem checks: nothing here loads a runtime, touches the network or
// throws for a missing or unreadable folder.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "lumatrove/util/host.h"

namespace lumatrove::vision {

namespace fs = std::filesystem;

inline constexpr const char* kVisionCacheEnv = "LUMATROVE_VISION_CACHE";
inline constexpr std::array<const char*, 3> kWeightSuffixes = {".pt", ".bin", ".safetensors"};
// File names tried first in each folder, in this order.
inline constexpr std::array<const char*, 3> kPreferredWeightFiles = {
    "ViT-B-32.pt", "open_clip_model.safetensors", "open_clip_pytorch_model.bin"};
// The model hub's folder of the ViT-B/32 image model with OpenAI weights.
inline constexpr const char* kOpenaiHubFolder = "models--timm--vit_base_patch32_clip_224.openai";

// resource_dir/"lumatrove"/"models"/"clip" (default resource_dir: paths::bundle_resource_dir())
// when it is a directory, else nothing.
std::optional<fs::path> bundled_model_dir(const std::optional<fs::path>& resource_dir = {});

// app_support_dir/"models"/"clip"; the download target. Creates nothing.
fs::path user_model_dir(const Env& env = process_env(), const std::optional<fs::path>& home = {});

// In resolution order: LUMATROVE_VISION_CACHE made absolute (when set and not empty), the bundled
// folder (when it exists), the user model folder, then home/.cache/clip,
// home/.cache/huggingface/hub and home/.cache/torch/hub/checkpoints.
std::vector<fs::path> model_cache_dirs(const std::optional<fs::path>& home = {},
                                       const Env& env = process_env());

// True when an entry directly inside `dir` has a weight suffix (any case) or is named
// "models--..." and contains "clip". False for a missing or unreadable folder.
bool dir_has_model(const fs::path& dir);

// The first folder of model_cache_dirs that passes dir_has_model.
std::optional<fs::path> find_cached_model_dir(const std::optional<fs::path>& home = {},
                                              const Env& env = process_env());
bool model_available(const std::optional<fs::path>& home = {}, const Env& env = process_env());

// Whether the loader takes the file: ".safetensors" (any case), or an archive whose name is
// pinned (pinned_weight_digests), read only once its digest matched; other pickled files are
// refused.
bool is_loadable_weight_file(const fs::path& path);

// A concrete weight file. Each existing folder is searched in turn (the OpenAI hub folder inside
// it first, when present), walking top-down: the first folder holding a kPreferredWeightFiles
// name (in that order), failing that the first file by sorted name with a weight suffix. Only
// loadable files are taken while any exists anywhere; otherwise the first refused one by the
// same order, so its refusal can be reported. Nothing when there is no weight file.
std::optional<fs::path> find_cached_model_file(const std::optional<fs::path>& home = {},
                                               const Env& env = process_env());

// The first folder holding weights, else the user model folder.
fs::path resolve_provider_cache_dir(const std::optional<fs::path>& home = {},
                                    const Env& env = process_env());

}  // namespace lumatrove::vision
