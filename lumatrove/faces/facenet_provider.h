// The face engine: an MTCNN detector and an Inception-ResNet-v1 embedder with VGGFace2 weights,
// run on the CPU from four local weight files, behind the face-provider interface. It never
// downloads: without its weights, or when its runtime cannot work, it says it is unavailable and
// why, and every failure gives "no faces". Building it costs only the search for the weights
// folder; the networks are loaded on the first detection.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumatrove/people/face_provider.h"
#include "lumatrove/util/host.h"
#include "lumatrove/vision/face_nets.h"

namespace lumatrove::faces {

namespace fs = std::filesystem;
using people::FaceDetection;
using people::FaceLookup;
using vision::DetectedBox;
using vision::RgbImage;

// The three cascade stages and the embedder's VGGFace2 weights; all four in one folder.
inline constexpr std::array<const char*, 4> kRequiredWeights = {
    "pnet.pt", "rnet.pt", "onet.pt", "20180402-114759-vggface2.pt"};
inline constexpr const char* kModelName = "facenet/mtcnn+vggface2-512";
inline constexpr int kEmbeddingDim = 512;
inline constexpr double kMinConfidence = 0.9;
inline constexpr int kMinFaceSize = 48;
inline constexpr long long kDetectMaxPixels = 12000000;
inline constexpr const char* kFaceCacheEnv = "LUMATROVE_FACE_CACHE";
inline constexpr const char* kFacenetSlug = "facenet";

// How an image is detected: the factor applied to its sides and the smallest face side.
struct DetectionPlan {
  double scale = 1.0;
  int min_face_size = kMinFaceSize;
};

// (1.0, 48) up to 12,000,000 pixels; above, the square root of 12,000,000 ÷ pixels.
DetectionPlan detection_plan(long long width, long long height);

// True for exactly four values whose smaller side (the last two), truncated to a whole number,
// is at least 48.
bool passes_size_gate(std::span<const double> bbox);

// The folders searched for the weights, in order: LUMATROVE_FACE_CACHE made absolute (when set
// and not empty); "models"/"faces" in the application-support folder; ".cache"/"torch"/
// "checkpoints" in the home folder; "lumatrove"/"models"/"faces" in the bundle resource folder.
// `home` and `resource_dir` default to this user's and this installation's.
std::vector<fs::path> weight_dir_candidates(const Env& env = process_env(),
                                            const std::optional<fs::path>& home = {},
                                            const std::optional<fs::path>& resource_dir = {});

// The first candidate holding all four files as regular files; a folder that cannot be
// examined is passed over. Never throws.
std::optional<fs::path> resolve_weights_dir(const Env& env = process_env(),
                                            const std::optional<fs::path>& home = {},
                                            const std::optional<fs::path>& resource_dir = {});

// One standardised 160 x 160 crop ((v − 127.5) ÷ 128, channel-major) of `box` (corners, no
// margin, clipped to the image) from `image`, resampled with a bilinear filter widened when it
// shrinks.
std::vector<float> face_crop(const RgbImage& image, const DetectedBox& box);

// What the engine needs of its networks.
class FaceModels {
 public:
  virtual ~FaceModels() = default;
  // The boxes (corners in `image`'s pixels) and their probabilities, largest box first.
  virtual std::vector<DetectedBox> detect(const RgbImage& image, int min_face_size) = 0;
  // One L2-normalised descriptor per crop.
  virtual std::vector<std::vector<float>> embed(const std::vector<std::vector<float>>& crops) = 0;
};

// Loads the networks from a weights folder; throws on failure.
using FaceModelLoader = std::function<std::unique_ptr<FaceModels>(const fs::path& weights_dir)>;

// The real networks: the four files read and checked, run by the tensor-runtime module.
std::unique_ptr<FaceModels> load_face_models(const fs::path& weights_dir);

// What the engine is built with; empty members take the real ones.
struct FacenetOptions {
  std::optional<Env> env{};                  // the environment of the folder search
  std::optional<fs::path> home{};
  std::optional<fs::path> resource_dir{};
  FaceModelLoader loader{};                  // load_face_models
  std::function<std::string()> runtime_problem{};  // vision::face_runtime_problem
};

class FacenetFaceProvider final : public people::FaceProvider {
 public:
  explicit FacenetFaceProvider(FacenetOptions options = {});

  std::vector<FaceDetection> detect_faces(const fs::path& path) override;
  FaceLookup look_for_faces(const fs::path& path) override;
  std::string model_name() const override { return kModelName; }
  int embedding_dimension() const override { return kEmbeddingDim; }
  // Weights found, no load failed, and the runtime works here.
  bool is_available() const override;
  // The load error; else, without weights, "face model weights not found; searched: " and the
  // folders; else the runtime's problem ("" when the engine can run).
  std::string unavailable_reason() const override;

  const std::optional<fs::path>& weights_dir() const { return weights_dir_; }

  // The detections of an already decoded image (display orientation, RGB): the plan, the
  // detector, the confidence floor, the boxes back in the image's pixels, the descriptors of
  // their crops, and the size gate. Empty when unavailable; throws what the networks throw.
  std::vector<FaceDetection> detect_in(const RgbImage& image);

 private:
  std::string runtime_problem() const;
  bool ensure_models();  // under run_lock_; false (with the load error stored) when it fails
  std::vector<FaceDetection> detect_locked(const RgbImage& image);

  FacenetOptions options_;
  std::vector<fs::path> searched_;
  std::optional<fs::path> weights_dir_;
  std::mutex run_lock_;  // the models and inference: one detection at a time
  std::unique_ptr<FaceModels> models_;
  mutable std::mutex error_lock_;
  std::optional<std::string> load_error_;
};

// Registers "facenet" with the face-provider registry (idempotent). Building the provider loads
// nothing.
void register_facenet_provider();

}  // namespace lumatrove::faces
