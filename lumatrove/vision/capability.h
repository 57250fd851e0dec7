// The vision capability report: whether vision can work here (one derived state with its
// guidance sentence) and what it has done for this catalog. Building it loads no runtime or
// model and never throws.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/json.h"
#include "lumatrove/vision/dependencies.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::vision {

namespace fs = std::filesystem;

inline constexpr const char* kVisionCapabilitySchema = "lumatrove.vision-capability/1";
inline constexpr std::array<const char*, 6> kVisionStates = {
    "disabled", "deps_unavailable", "model_unavailable", "loading", "ready", "failed"};

// The state's sentence for the user, worded for `platform`.
std::string guidance_text(const std::string& state, Platform platform = current_platform());

// The first matching rule: a loaded provider with load state "ready" is "ready"; any absent
// component "deps_unavailable"; no weights "model_unavailable"; vision asked for: "failed" when
// the load failed, else "loading"; otherwise "disabled". Pure.
std::string runtime_state(bool enabled, const std::string& load_state, bool provider_loaded,
                          const std::vector<std::string>& deps_missing, bool model_cached);

// {"total_embeddings", "current_model", "current_model_embeddings", "eligible_images",
// "missing_current_model", "has_embeddings", "partial"}; without a current model every
// embedding counts as current. Read only; a failing query leaves the defaults of what it had not
// counted yet. Never throws.
Row catalogue_snapshot(db::Connection& conn, const std::optional<std::string>& current_model);

struct CapabilityInputs {
  bool enabled = false;
  std::string load_state = "disabled";  // "disabled", "loading", "ready" or "failed"
  std::optional<std::string> load_error{};
  std::optional<std::string> disabled_reason{};
  std::shared_ptr<VisionProvider> provider{};
  db::Connection* conn = nullptr;          // catalog facts only with a connection
  std::optional<Row> enrichment_status{};  // the background enricher's status()
};

// The probes behind the report; empty members take the real ones.
struct CapabilityProbes {
  FindSpec find_spec{};                                           // component_present
  std::function<bool()> model_cached_fn{};                        // model_available()
  std::function<std::optional<fs::path>()> model_cache_dir_fn{};  // find_cached_model_dir()
  std::function<bool()> model_bundled_fn{};                       // bundled_model_dir() exists
  std::optional<Platform> platform{};                             // the guidance wording's system
};

// The "lumatrove.vision-capability/1" payload, members in their fixed order. Never throws.
Row capability_snapshot(const CapabilityInputs& inputs, const CapabilityProbes& probes = {});

}  // namespace lumatrove::vision
