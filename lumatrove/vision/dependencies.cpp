// Both components live in the CLIP module: present when its file is found (or, once a model was
// made, when it loaded), probed without loading the runtime.
#include "lumatrove/vision/dependencies.h"

#include "lumatrove/util/log_failure.h"
#include "lumatrove/vision/clip_module.h"

namespace lumatrove::vision {

bool component_present(const std::string& name) {
  for (const char* component : kVisionComponents) {
    if (name == component) return clip_module_present();
  }
  return false;
}

std::vector<std::string> missing_deps(const FindSpec& find_spec) {
  std::vector<std::string> missing;
  for (const char* name : kVisionComponents) {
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
