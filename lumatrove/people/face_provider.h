// Face detection and face descriptors behind one interface, so that the people features never
// depend on a particular model; the provider that finds nothing (the default until the user
// consents to face recognition); and the registry from a provider's slug to a provider.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/models/embedding.h"

namespace lumatrove::people {

namespace fs = std::filesystem;

// One face found in an image. Every member is optional.
struct FaceDetection {
  // x, y, width, height: whole pixels of the image in display orientation.
  std::optional<std::array<int, 4>> bbox{};
  // The descriptor: 32-bit little-endian floats packed without header.
  std::optional<models::EmbeddingBlob> embedding{};
  // The detector's confidence, 0 to 1.
  std::optional<double> confidence{};
};

// One look at a file: its detections, or why the provider could not run on it (the file could
// not be read or decoded, or the model failed). A file that was run and has no face gives no
// detections and no failure.
struct FaceLookup {
  std::vector<FaceDetection> faces{};
  std::optional<std::string> failure{};
};

class FaceProvider {
 public:
  virtual ~FaceProvider() = default;
  // The faces of the image at `path`; empty when none is found, and also for a file that cannot
  // be read or is no image. Never throws.
  virtual std::vector<FaceDetection> detect_faces(const fs::path& path) = 0;
  // A stable identifier of model and weights, stored with clusters and scan records.
  virtual std::string model_name() const = 0;
  // Values per descriptor (0 when the provider makes none).
  virtual int embedding_dimension() const = 0;
  // Whether the provider can run here.
  virtual bool is_available() const { return true; }
  // Why it cannot ("" when it can or does not say).
  virtual std::string unavailable_reason() const { return {}; }
  // detect_faces, telling a file without faces apart from one the provider could not run on, so
  // that a scan records only the files it really looked at. The default reports every file as
  // run. Never throws.
  virtual FaceLookup look_for_faces(const fs::path& path) { return {detect_faces(path), {}}; }
};

// Finds nothing, always available; model name "null/none", no descriptors.
class NullFaceProvider final : public FaceProvider {
 public:
  std::vector<FaceDetection> detect_faces(const fs::path&) override { return {}; }
  std::string model_name() const override { return "null/none"; }
  int embedding_dimension() const override { return 0; }
};

using FaceProviderFactory = std::function<std::shared_ptr<FaceProvider>()>;

// Stores `factory` under `slug`, trimmed and lower-cased; a later registration of the same slug
// replaces the earlier one. Thread-safe.
void register_provider(std::string_view slug, FaceProviderFactory factory);

// A new provider for `name` (trimmed and lower-cased; "null" when absent): the product of the
// slug's factory, or a NullFaceProvider for a slug nothing registered (and when the factory
// fails, which is logged). Never throws; never reaches the network.
std::shared_ptr<FaceProvider> get_face_provider(std::optional<std::string_view> name = {});

}  // namespace lumatrove::people
