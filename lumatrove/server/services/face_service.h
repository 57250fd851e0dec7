// Face recognition for the routes: the user's consent, the server's one face-scan manager and
// the face engine it is given, chosen from the consent and LT_FACE_PROVIDER.
//
// A service of the server (see catalog_service.h for the form they share): the consent behind
// its own mutex; the manager guards its own state. The manager also sits in the preview
// service's face-scan slot, so the catalog switch retargets it and shut-down cancels and joins it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "lumatrove/faces/face_scan.h"
#include "lumatrove/people/face_provider.h"
#include "lumatrove/util/host.h"

namespace lumatrove::server {

inline constexpr const char* kFaceProviderEnv = "LT_FACE_PROVIDER";
inline constexpr const char* kFaceConsentKey = "face_recognition_enabled";

// The engine for a consent: without it the null provider; with it the provider named by
// LT_FACE_PROVIDER in `env` ("facenet" when unset or empty), the face engine registered first
// unless the name is "null" or "none"; a name nothing registered gives the null provider. Never
// throws.
std::shared_ptr<people::FaceProvider> choose_face_engine(bool consent, const Env& env);

class FaceService {
 public:
  struct Options {
    bool consent = false;                       // read from the app config at start
    std::filesystem::path db_path;              // the catalog
    std::optional<std::filesystem::path> faces_db_path{};  // the face store; default location
    std::optional<std::filesystem::path> config_path{};    // the app config; default location
    Env env = process_env();                    // for LT_FACE_PROVIDER
  };
  explicit FaceService(Options options);
  FaceService(const FaceService&) = delete;
  FaceService& operator=(const FaceService&) = delete;

  // The consent now in force. Never throws; thread-safe.
  bool face_recognition_enabled() const;
  // The server's one face-scan manager. Never null; thread-safe.
  const std::shared_ptr<faces::FaceScanManager>& manager() const { return manager_; }
  // Records the decision: the consent in memory, then the app config's key
  // "face_recognition_enabled" written back atomically, then a freshly chosen engine for the
  // manager. Throws what writing the config throws (the in-memory consent has changed by then,
  // the engine has not). Thread-safe.
  void set_face_consent(bool enabled);

 private:
  const std::optional<std::filesystem::path> config_path_;
  const Env env_;
  const std::shared_ptr<faces::FaceScanManager> manager_;
  mutable std::mutex mu_;
  bool consent_;
};

// The app config's consent key taken as a boolean; false when the config cannot be read.
// Never throws.
bool configured_face_consent(const std::optional<std::filesystem::path>& config_path = {});

}  // namespace lumatrove::server
