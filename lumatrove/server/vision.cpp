// The capability report's state rule, guidance and member order.
#include "lumatrove/server/vision.h"

#include "lumatrove/errors.h"

namespace lumatrove::server {
namespace {

const char* guidance_for(const std::string& state) {
  if (state == "ready") {
    return "Vision is ready. You can search images by meaning and find similar images.";
  }
  if (state == "deps_unavailable") {
    return "This installation does not include the Vision components, so image search by "
           "meaning is unavailable. Everything else works normally.";
  }
  if (state == "model_unavailable") {
    return "The Vision model has not been downloaded on this Mac yet. Existing similar-image "
           "search still works from stored embeddings.";
  }
  if (state == "loading") {
    return "Vision is starting up. Image search by meaning will be available in a moment.";
  }
  if (state == "failed") {
    return "Vision could not start on this Mac. The rest of Lumatrove works normally; the log "
           "file has details.";
  }
  return "Vision search is turned off. The rest of Lumatrove works normally.";
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::shared_ptr<VisionProvider> unavailable_vision_provider() {
  throw RuntimeError("no vision model is available in this build");
}

std::string vision_runtime_state(bool enabled, const std::string& load_state, bool provider_loaded,
                                 bool deps_missing, bool model_cached) {
  if (provider_loaded && load_state == "ready") return "ready";
  if (deps_missing) return "deps_unavailable";
  if (!model_cached) return "model_unavailable";
  if (enabled) return load_state == "failed" ? "failed" : "loading";
  return "disabled";
}

Row capability_snapshot(const VisionInputs& inputs, const VisionProbes& probes) {
  const std::string state =
      vision_runtime_state(inputs.enabled, inputs.load_state, inputs.provider != nullptr,
                           !probes.deps_missing.empty(), probes.model_cached);
  Json current_model = nullptr;
  if (inputs.provider) {
    try {
      current_model = inputs.provider->model_name();
    } catch (...) {  // a provider that cannot name its model is reported without one
    }
  }
  Row doc = Row::object();
  doc["schema"] = VISION_CAPABILITY_SCHEMA;
  doc["state"] = state;
  doc["guidance"] = guidance_for(state);
  doc["enabled"] = inputs.enabled;
  doc["provider_loaded"] = inputs.provider != nullptr;
  doc["deps_missing"] = probes.deps_missing;
  doc["model_cached"] = probes.model_cached;
  doc["model_cache_dir"] = text_or_null(probes.model_cache_dir);
  doc["model_bundled"] = probes.model_bundled;
  doc["current_model"] = current_model;
  doc["error"] = text_or_null(inputs.load_error);
  doc["disabled_reason"] = inputs.enabled ? Json(nullptr) : text_or_null(inputs.disabled_reason);
  doc["catalogue"] = nullptr;
  Row enrichment = Row::object();
  enrichment["available"] = state == "ready";
  const Row empty = Row::object();
  const Row& status = inputs.enrichment_status ? *inputs.enrichment_status : empty;
  auto flag = [&](const char* key) {
    return status.contains(key) && status[key].is_boolean() && status[key].get<bool>();
  };
  enrichment["running"] = flag("running");
  enrichment["paused"] = flag("paused");
  enrichment["total_embedded"] =
      status.contains("total_embedded") && status["total_embedded"].is_number_integer()
          ? status["total_embedded"]
          : Json(0);
  enrichment["last_error"] = status.value("last_error", Json(nullptr));
  enrichment["last_completed_at"] = status.value("last_completed_at", Json(nullptr));
  doc["enrichment"] = enrichment;
  return doc;
}

}  // namespace lumatrove::server
