// The vision capability report.
#include "lumatrove/vision/capability.h"

#include "lumatrove/db/vision_queries.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/vision/model_cache.h"

namespace lumatrove::vision {

namespace {

// "on this Mac", "on this PC", "on this computer".
std::string on_this_machine(Platform platform) {
  switch (platform) {
    case Platform::macos:
      return "on this Mac";
    case Platform::windows:
      return "on this PC";
    default:
      return "on this computer";
  }
}

const logging::Logger& logger() {
  static const logging::Logger instance = logging::get_logger("vision");
  return instance;
}

}  // namespace

// Only the "model_unavailable" and "failed" sentences depend on the platform. The final return
// serves "disabled" and any state not matched above, so a new state without its own branch reads
// as turned off.
std::string guidance_text(const std::string& state, Platform platform) {
  if (state == "ready") {
    return "Vision is ready. You can search images by meaning and find similar images.";
  }
  if (state == "deps_unavailable") {
    return "This installation does not include the Vision components, so image search by "
           "meaning is unavailable. Everything else works normally.";
  }
  if (state == "model_unavailable") {
    return "The Vision model has not been downloaded " + on_this_machine(platform) +
           " yet. Existing similar-image search still works from stored embeddings.";
  }
  if (state == "loading") {
    return "Vision is starting up. Image search by meaning will be available in a moment.";
  }
  if (state == "failed") {
    return "Vision could not start " + on_this_machine(platform) +
           ". The rest of Lumatrove works normally; the log file has details.";
  }
  return "Vision search is turned off. The rest of Lumatrove works normally.";
}

std::string runtime_state(bool enabled, const std::string& load_state, bool provider_loaded,
                          const std::vector<std::string>& deps_missing, bool model_cached) {
  // Tested first, so a provider that already works stays "ready" even when a component or the
  // weights can no longer be found. A loaded provider whose load state is still "loading" falls
  // through to the later tests.
  if (provider_loaded && load_state == "ready") return "ready";
  if (!deps_missing.empty()) return "deps_unavailable";
  if (!model_cached) return "model_unavailable";
  // With vision enabled, a load state of "disabled" still reads as "loading"; with it off, a
  // failed load reads as "disabled".
  if (enabled) return load_state == "failed" ? "failed" : "loading";
  return "disabled";
}

// Every member gets a default before the first query, so each return carries the full set of keys.
// The separate try blocks keep one failed count from discarding those already stored.
Row catalogue_snapshot(db::Connection& conn, const std::optional<std::string>& current_model) {
  Row out = Row::object();
  out["total_embeddings"] = 0;
  out["current_model"] = util::or_null(current_model);
  out["current_model_embeddings"] = 0;
  out["eligible_images"] = 0;
  out["missing_current_model"] = 0;
  out["has_embeddings"] = false;
  out["partial"] = false;
  std::int64_t total = 0;
  try {
    total = db::count_vision_embeddings(conn);
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "vision capability embedding count",
                                "reported as unknown");
    // The later counts are not tried once this one has failed, so their defaults stand too.
    return out;
  }
  out["total_embeddings"] = total;
  out["has_embeddings"] = total > 0;
  try {
    out["current_model_embeddings"] =
        current_model ? db::count_vision_embeddings_for_model(conn, *current_model) : total;
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "vision capability model count", "reported as unknown");
  }
  // The eligible count is stored before the second query runs: if that one throws, eligible_images
  // keeps its value while missing_current_model stays 0 and partial false.
  try {
    const std::int64_t eligible = db::count_vision_eligible_images(conn);
    out["eligible_images"] = eligible;
    const std::int64_t missing = db::count_vision_eligible_without_embedding(conn, current_model);
    out["missing_current_model"] = missing;
    // With 100 eligible images, 40 missing gives true; 0 missing (finished) and 100 missing (not
    // begun) both give false.
    out["partial"] = eligible > 0 && missing > 0 && missing < eligible;
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "vision capability image count", "reported as unknown");
  }
  return out;
}

Row capability_snapshot(const CapabilityInputs& inputs, const CapabilityProbes& probes) {
  const std::vector<std::string> deps = missing_deps(probes.find_spec);
  // Calls the caller's function, or the fallback when that function is empty. Both returns must
  // deduce the same type, which is why the directory probe passes a typed empty optional as
  // `failed` rather than nullopt.
  auto probe = [](const auto& fn, const auto& fallback, auto failed) {
    try {
      return fn ? fn() : fallback();
    } catch (...) {  // a probe that fails counts as "absent" or "no weights"
      util::log_swallowed_failure(logger(), "vision capability probe", "counted as absent",
                                  logging::Level::DEBUG);
      return failed;
    }
  };
  const bool cached = probe(
      probes.model_cached_fn, [] { return model_available(); }, false);
  const std::optional<fs::path> cache_dir = probe(
      probes.model_cache_dir_fn, [] { return find_cached_model_dir(); }, std::optional<fs::path>{});
  const bool bundled = probe(
      probes.model_bundled_fn, [] { return bundled_model_dir().has_value(); }, false);
  const bool loaded = inputs.provider != nullptr;
  // Of the three model probes only `cached` feeds the state; the directory and the bundled flag
  // are reported without changing it.
  const std::string state = runtime_state(inputs.enabled, inputs.load_state, loaded, deps, cached);

  std::optional<std::string> current_model;
  if (inputs.provider) {
    // If the name cannot be read, current_model stays empty and catalogue_snapshot then counts
    // every embedding as current.
    try {
      current_model = inputs.provider->model_name();
    } catch (const std::exception&) {
      util::log_swallowed_failure(logger(), "vision capability model name", "reported as unknown");
    }
  }

  Row doc = Row::object();
  doc["schema"] = kVisionCapabilitySchema;
  doc["state"] = state;
  doc["guidance"] = guidance_text(state, probes.platform.value_or(current_platform()));
  doc["enabled"] = inputs.enabled;
  doc["provider_loaded"] = loaded;
  doc["deps_missing"] = deps;
  doc["model_cached"] = cached;
  doc["model_cache_dir"] = cache_dir ? Json(cache_dir->string()) : Json(nullptr);
  doc["model_bundled"] = bundled;
  doc["current_model"] = util::or_null(current_model);
  doc["error"] = util::or_null(inputs.load_error);
  doc["disabled_reason"] = inputs.enabled ? Json(nullptr) : util::or_null(inputs.disabled_reason);
  doc["catalogue"] = nullptr;
  if (inputs.conn) {
    try {
      doc["catalogue"] = catalogue_snapshot(*inputs.conn, current_model);
    } catch (const std::exception&) {
      util::log_swallowed_failure(logger(), "vision capability catalogue snapshot",
                                  "reported as unknown");
    }
  }
  Row enrichment = Row::object();
  enrichment["available"] = state == "ready";
  const Row empty = Row::object();
  // Both operands are const lvalues, so status refers to one of them without a copy, and `empty`
  // must be a named object that outlives it. An absent or non-object status reads as having no
  // keys.
  const Row& status = inputs.enrichment_status && inputs.enrichment_status->is_object()
                          ? *inputs.enrichment_status
                          : empty;
  // Presence and type are checked before the read, so a missing key or a number such as 1 gives
  // false.
  auto flag = [&](const char* key) {
    return status.contains(key) && status[key].is_boolean() && status[key].get<bool>();
  };
  enrichment["running"] = flag("running");
  enrichment["paused"] = flag("paused");
  enrichment["total_embedded"] =
      status.contains("total_embedded") && status["total_embedded"].is_number_integer()
          ? status["total_embedded"]
          : Json(0);
  // Unlike the members above, these two pass on whatever type the status holds; a missing key
  // becomes null.
  enrichment["last_error"] = status.value("last_error", Json(nullptr));
  enrichment["last_completed_at"] = status.value("last_completed_at", Json(nullptr));
  doc["enrichment"] = enrichment;
  return doc;
}

}  // namespace lumatrove::vision
