// Consent, the face engine choice and the face-scan manager.
#include "lumatrove/server/services/face_service.h"

#include "lumatrove/faces/facenet_provider.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/server/http.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

namespace {

// Turns a consent flag and the environment into a face engine and gives it to the one scan
// manager, first in the constructor and again on each change of consent. Failures to register the
// engine or to read the config for start-up are logged and answered with a fallback, while a
// failure to save a decision reaches the caller.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server.faces");
  return logger;
}

}  // namespace

std::shared_ptr<people::FaceProvider> choose_face_engine(bool consent, const Env& env) {
  if (!consent) return people::get_face_provider("null");
  const std::string name =
      util::to_lower_ascii(util::trim(env_nonempty(env, kFaceProviderEnv).value_or(faces::kFacenetSlug)));
  if (name != "null" && name != "none") {
    // A throw here does not end the choice: the lookup below still runs and can find a provider
    // registered elsewhere.
    try {
      faces::register_facenet_provider();
    } catch (...) {
      util::log_swallowed_failure(log(), "face engine: registering the engine",
                                  "other providers only");
    }
  }
  return people::get_face_provider(name);
}

bool configured_face_consent(const std::optional<std::filesystem::path>& config_path) {
  try {
    const Row config = paths::load_app_config(config_path);
    // A missing key means no consent; the check comes first because config is const and the lookup
    // cannot add the key.
    return config.contains(kFaceConsentKey) && truth_value(config[kFaceConsentKey]);
  } catch (...) {
    util::log_swallowed_failure(log(), "face consent: app config", "no consent");
    return false;
  }
}

FaceService::FaceService(Options options)
    : config_path_(std::move(options.config_path)),
      env_(std::move(options.env)),
      manager_(std::make_shared<faces::FaceScanManager>(
          options.db_path, options.faces_db_path, choose_face_engine(options.consent, env_))),
      consent_(options.consent) {}

bool FaceService::face_recognition_enabled() const {
  std::lock_guard lock(mu_);
  return consent_;
}

void FaceService::set_face_consent(bool enabled) {
  {
    std::lock_guard lock(mu_);
    consent_ = enabled;
  }
  // Loads the whole config and changes one key, so that the other settings survive the save. The
  // lock is already released, so readers of the consent do not wait for the disk.
  Row config = paths::load_app_config(config_path_);
  config[kFaceConsentKey] = enabled;
  paths::save_app_config(config, config_path_);
  manager_->set_provider(choose_face_engine(enabled, env_));
}

}  // namespace lumatrove::server
