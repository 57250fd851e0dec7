// Whether a launch runs vision: the components this build carries, a model already on disk, and
// the user's --vision choice.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/util/host.h"
#include "lumatrove/vision/dependencies.h"

namespace lumatrove::launcher {

namespace fs = std::filesystem;

// The tensor runtime and the CLIP model library, in the order they are tested.
inline constexpr std::array<const char*, 2> kVisionDeps = vision::kVisionComponents;

// Whether a component can be loaded, tested without loading it.
using FindSpec = vision::FindSpec;

struct VisionDecision {
  std::string mode;
  bool enable = false;
  bool require = false;
  std::string reason;
  std::optional<std::string> error{};  // set only when a required vision cannot start
};

// Whether this build carries the component (vision::component_present). Never throws.
bool component_built_in(const std::string& name);

// The components of kVisionDeps that `find_spec` (default: component_built_in) cannot find.
std::vector<std::string> vision_missing_deps(const FindSpec& find_spec = {});

// How to add the vision components on this system.
std::string vision_install_command(Platform platform = current_platform());

// The vision model-cache folders (vision::model_cache_dirs) for `home`. Never throws.
std::vector<fs::path> vision_model_cache_dirs(const std::optional<fs::path>& home = {},
                                              const Env& env = process_env());
// vision::model_available for `home`: one of those folders holds weights. Never loads anything or
// touches the network; never throws.
bool vision_model_cached(const std::optional<fs::path>& home = {}, const Env& env = process_env());

// "auto" (also empty), "on" or "off", trimmed and in lower case; safe mode turns vision off.
// "auto" enables only with every component present and a model on disk, and never downloads.
VisionDecision decide_vision(const std::string& mode, bool safe_mode = false,
                             const FindSpec& find_spec = {},
                             const std::function<bool()>& model_cached_fn = {});

}  // namespace lumatrove::launcher
