// Component presence is a build-time fact: the runtime and the model code come together.
#include "lumatrove/vision/dependencies.h"

#include "lumatrove/util/log_failure.h"

#ifndef LUMATROVE_WITH_TORCH
#define LUMATROVE_WITH_TORCH 0
#endif

namespace lumatrove::vision {

bool component_present(const std::string& name) {
  for (const char* component : VISION_COMPONENTS) {
    if (name == component) return LUMATROVE_WITH_TORCH != 0;
  }
  return false;
}

std::vector<std::string> missing_deps(const FindSpec& find_spec) {
  std::vector<std::string> missing;
  for (const char* name : VISION_COMPONENTS) {
    bool found = false;
    try {
      found = find_spec ? find_spec(name) : component_present(name);
    } catch (...) {  // a probe that fails counts as absent
      util::log_swallowed_failure(logging::get_logger("vision"), "vision component probe",
                                  "counted as absent", logging::Level::DEBUG);
    }
    if (!found) missing.emplace_back(name);
  }
  return missing;
}

std::string install_command(Platform platform) {
  switch (platform) {
    case Platform::macos:
      return "brew install pytorch, then rebuild Lumatrove";
    case Platform::windows:
      return "install LibTorch from pytorch.org, then rebuild Lumatrove";
    default:
      return "sudo apt-get install libtorch-dev, then rebuild Lumatrove";
  }
}

}  // namespace lumatrove::vision
