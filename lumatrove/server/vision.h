// Vision as the server holds it: the provider it loads on "vision-load" and the capability
// report. This build has no vision model, so the factory always fails and the report says no
// model is available; the vision subsystem supplies the real provider and probes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::server {

inline constexpr const char* VISION_CAPABILITY_SCHEMA = "lumatrove.vision-capability/1";

using vision::VisionProvider;

// A vision library this installation lacks; `install_command` is how to add it on this system.
class VisionLibraryMissing : public Error {
 public:
  VisionLibraryMissing(std::string library, std::string install_command)
      : Error(library + " is not installed"),
        library(std::move(library)),
        install_command(std::move(install_command)) {}
  const char* kind() const noexcept override { return "ImportError"; }
  std::string library;
  std::string install_command;
};

// Builds the provider; throws VisionLibraryMissing, or another error saying why it cannot.
using VisionProviderFactory = std::function<std::shared_ptr<VisionProvider>()>;

// The factory of this build: throws RuntimeError, as no vision model can be loaded.
std::shared_ptr<VisionProvider> unavailable_vision_provider();

// Where vision components and weights are found; this build finds neither weights nor a bundled
// model folder.
struct VisionProbes {
  std::vector<std::string> deps_missing{};
  bool model_cached = false;
  std::optional<std::string> model_cache_dir{};
  bool model_bundled = false;
};

struct VisionInputs {
  bool enabled = false;
  std::string load_state = "disabled";
  std::optional<std::string> load_error{};
  std::optional<std::string> disabled_reason{};
  std::shared_ptr<VisionProvider> provider{};
  db::Connection* conn = nullptr;          // catalog facts only with a connection
  std::optional<Row> enrichment_status{};  // the background enricher's status
};

// "ready", "deps_unavailable", "model_unavailable", "failed", "loading" or "disabled", first
// matching rule in that order.
std::string vision_runtime_state(bool enabled, const std::string& load_state, bool provider_loaded,
                                 bool deps_missing, bool model_cached);

// The "lumatrove.vision-capability/1" document without catalog facts. Never throws.
Row capability_snapshot(const VisionInputs& inputs, const VisionProbes& probes = {});

}  // namespace lumatrove::server
