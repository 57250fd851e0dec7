// The two components vision needs (the tensor runtime and the CLIP model code), whether this
// installation has them, and the error raised when it does not. Torch-free.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/host.h"

namespace lumatrove::vision {

// The tensor runtime and the CLIP model code, in the order they are reported.
inline constexpr std::array<const char*, 2> kVisionComponents = {"libtorch", "clip"};

// Whether a component can be used, probed without loading it.
using FindSpec = std::function<bool(const std::string& name)>;

// Whether this installation has the component (both come in the CLIP module), probed without
// loading the runtime. Never throws.
bool component_present(const std::string& name);

// The components of kVisionComponents that `find_spec` (default: component_present) cannot find,
// in component order; a probe that throws counts as absent. Never throws.
std::vector<std::string> missing_deps(const FindSpec& find_spec = {});

// How to add the vision components on this system.
std::string install_command(Platform platform = current_platform());

// A vision component this installation lacks; `install_command` is how to add it here.
class VisionDependencyMissing : public Error {
 public:
  VisionDependencyMissing(std::string library, std::string install_command)
      : Error(library +
              " is not installed; the tensor runtime (libtorch) and the CLIP model are both "
              "required for vision indexing"),
        library(std::move(library)),
        install_command(std::move(install_command)) {}
  const char* kind() const noexcept override { return "ImportError"; }
  std::string library;
  std::string install_command;
};

}  // namespace lumatrove::vision
