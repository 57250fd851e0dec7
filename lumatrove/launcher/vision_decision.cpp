// The vision decision of a launch.
#include "lumatrove/launcher/vision_decision.h"

#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/vision/model_cache.h"

namespace lumatrove::launcher {

// Settles a launch's vision question. The small functions forward component, install and cache
// queries to the vision library, and decide_vision puts their answers in order: safe mode, "off",
// missing components, then the model cache. The first rule that applies returns, so later checks
// are not run.
bool component_built_in(const std::string& name) {
  return vision::component_present(name);
}

std::vector<std::string> vision_missing_deps(const FindSpec& find_spec) {
  return vision::missing_deps(find_spec);
}

std::string vision_install_command(Platform platform) {
  return vision::install_command(platform);
}

std::vector<fs::path> vision_model_cache_dirs(const std::optional<fs::path>& home, const Env& env) {
  return vision::model_cache_dirs(home, env);
}

bool vision_model_cached(const std::optional<fs::path>& home, const Env& env) {
  return vision::model_available(home, env);
}

// Text other than "on" and "off" follows the auto path; " ON " becomes "on". Only "on" sets
// require, and only "on" with a missing component fills error.
VisionDecision decide_vision(const std::string& mode_text, bool safe_mode,
                             const FindSpec& find_spec,
                             const std::function<bool()>& model_cached_fn) {
  std::string mode = util::to_lower_ascii(util::trim(mode_text));
  if (mode.empty()) mode = "auto";
  // Tested before the mode, so safe mode overrides even "on" and leaves require false.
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
    // The model cache is not consulted here, since "on" permits the download.
    return {mode, true, true, "on (required with --vision on)"};
  }
  if (!missing.empty()) {
    return {mode, false, false, "unavailable on this installation (missing " + names + ")"};
  }
  // Reached only in auto with no component missing; an empty function falls back to the disk
  // check.
  const bool cached = model_cached_fn ? model_cached_fn() : vision_model_cached();
  if (!cached) {
    return {mode, false, false,
            "off (model not downloaded yet; start with --vision on to allow the one-time "
            "download)"};
  }
  return {mode, true, false, "auto-enabled (runtime available)"};
}

}  // namespace lumatrove::launcher
