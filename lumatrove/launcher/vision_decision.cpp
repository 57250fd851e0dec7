// The vision decision of a launch.
#include "lumatrove/launcher/vision_decision.h"

#include "lumatrove/paths.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::launcher {

namespace {

bool is_weight_file(const fs::path& path) {
  const std::string ext = util::to_lower_ascii(path.extension().string());
  return ext == ".pt" || ext == ".bin" || ext == ".safetensors";
}

bool holds_weights(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_regular_file(kind) && is_weight_file(it->path())) return true;
    if (it->is_directory(kind)) {
      std::error_code inner;
      for (fs::directory_iterator sub(it->path(), inner), stop; !inner && sub != stop;
           sub.increment(inner)) {
        std::error_code sub_kind;
        if (sub->is_regular_file(sub_kind) && is_weight_file(sub->path())) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool component_built_in(const std::string&) {
  return false;
}

std::vector<std::string> vision_missing_deps(const FindSpec& find_spec) {
  std::vector<std::string> missing;
  for (const char* name : VISION_DEPS) {
    const bool found = find_spec ? find_spec(name) : component_built_in(name);
    if (!found) missing.emplace_back(name);
  }
  return missing;
}

std::string vision_install_command(Platform platform) {
  switch (platform) {
    case Platform::macos:
      return "brew install pytorch, then rebuild Lumatrove";
    case Platform::windows:
      return "install LibTorch from pytorch.org, then rebuild Lumatrove";
    default:
      return "sudo apt-get install libtorch-dev, then rebuild Lumatrove";
  }
}

std::vector<fs::path> vision_model_cache_dirs(const std::optional<fs::path>& home, const Env& env) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  if (auto cache = env_nonempty(env, "LUMATROVE_VISION_CACHE")) {
    const fs::path absolute = fs::absolute(*cache, ec);
    dirs.push_back(ec ? fs::path(*cache) : absolute);
  }
  const fs::path bundled = paths::bundle_resource_dir() / "models" / "clip";
  if (fs::is_directory(bundled, ec)) dirs.push_back(bundled);
  dirs.push_back(paths::app_support_dir(env, home) / "models" / "clip");
  const fs::path base = home.value_or(user_home());
  dirs.push_back(base / ".cache" / "clip");
  dirs.push_back(base / ".cache" / "huggingface" / "hub");
  dirs.push_back(base / ".cache" / "torch" / "hub" / "checkpoints");
  return dirs;
}

bool vision_model_cached(const std::optional<fs::path>& home, const Env& env) {
  for (const fs::path& dir : vision_model_cache_dirs(home, env)) {
    if (holds_weights(dir)) return true;
  }
  return false;
}

VisionDecision decide_vision(const std::string& mode_text, bool safe_mode,
                             const FindSpec& find_spec,
                             const std::function<bool()>& model_cached_fn) {
  std::string mode = util::to_lower_ascii(util::trim(mode_text));
  if (mode.empty()) mode = "auto";
  if (safe_mode) {
    return {mode, false, false, "off (safe mode: optional components disabled)"};
  }
  if (mode == "off") return {mode, false, false, "off (disabled with --vision off)"};
  const std::vector<std::string> missing = vision_missing_deps(find_spec);
  const std::string names = util::join(missing, ", ");
  if (mode == "on") {
    if (!missing.empty()) {
      return {mode, false, true, "unavailable",
              "Vision was required with --vision on but cannot start: missing " + names +
                  ". Install with: " + vision_install_command()};
    }
    return {mode, true, true, "on (required with --vision on)"};
  }
  if (!missing.empty()) {
    return {mode, false, false, "unavailable on this installation (missing " + names + ")"};
  }
  const bool cached = model_cached_fn ? model_cached_fn() : vision_model_cached();
  if (!cached) {
    return {mode, false, false,
            "off (model not downloaded yet; start with --vision on to allow the one-time "
            "download)"};
  }
  return {mode, true, false, "auto-enabled (runtime available)"};
}

}  // namespace lumatrove::launcher
