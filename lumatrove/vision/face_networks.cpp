// The program's side of the face networks.
#include "lumatrove/vision/face_networks.h"

#include <mutex>

#include "lumatrove/util/errors.h"
#include "lumatrove/vision/clip_module.h"
#include "lumatrove/vision/dependencies.h"
#include "lumatrove/vision/state_dict.h"

namespace lumatrove::vision {

namespace {

// The order matters: read_face_weights uses one index for this list, its files argument and its
// destination pointers, so index 2 means onet in all three. Reordering one without the others
// would check a file against the wrong network.
constexpr std::array<FaceNet, 4> kNets = {FaceNet::pnet, FaceNet::rnet, FaceNet::onet,
                                          FaceNet::embedder};

// Turns a null module table into VisionDependencyMissing, so both factories below fail before they
// touch a model pointer.
const ClipModuleApi& required_module() {
  const ClipModuleApi* api = clip_module();
  if (!api) throw VisionDependencyMissing("libtorch", install_command());
  return *api;
}

}  // namespace

// The paths are taken by position: pnet, rnet, onet, embedder. An exception from any file abandons
// the whole set, so a caller gets four checked networks or none.
FaceWeights read_face_weights(const std::array<fs::path, 4>& files, const EmbedderShape& shape) {
  FaceWeights weights;
  weights.shape = shape;
  std::array<StateDict*, 4> into = {&weights.pnet, &weights.rnet, &weights.onet,
                                    &weights.embedder};
  for (std::size_t i = 0; i < kNets.size(); ++i) {
    *into[i] = checked_face_weights(kNets[i], read_state_dict(files[i]),
                                    files[i].filename().string(), shape);
  }
  return weights;
}

std::unique_ptr<FaceNetworks> FaceNetworks::load(const FaceWeights& weights) {
  const ClipModuleApi& api = required_module();
  FaceModuleModel* model = nullptr;
  ClipModuleFailure failure;
  // The module reports failure through its return value and the failure record, which is raised
  // here as an exception. The raw model is wrapped only after success.
  if (!api.face_load(weights, &model, failure)) rethrow_clip_module_failure(failure);
  return std::unique_ptr<FaceNetworks>(new FaceNetworks(api, model));
}

std::unique_ptr<FaceNetworks> FaceNetworks::with_random_weights(const EmbedderShape& shape,
                                                                std::uint64_t seed) {
  const ClipModuleApi& api = required_module();
  FaceModuleModel* model = nullptr;
  ClipModuleFailure failure;
  if (!api.face_with_random_weights(shape, seed, &model, failure)) {
    rethrow_clip_module_failure(failure);
  }
  return std::unique_ptr<FaceNetworks>(new FaceNetworks(api, model));
}

// The model goes back through the same function table that created it, so the module releases its
// own object.
FaceNetworks::~FaceNetworks() { api_.face_destroy(model_); }

std::vector<DetectedBox> FaceNetworks::detect(const RgbImage& image,
                                              const DetectorSettings& settings) {
  std::vector<DetectedBox> out;
  ClipModuleFailure failure;
  // A failure leaves by exception, so a partly filled result is never returned.
  if (!api_.face_detect(model_, image, settings, out, failure)) rethrow_clip_module_failure(failure);
  return out;
}

std::vector<std::vector<float>> FaceNetworks::embed(const std::vector<std::vector<float>>& crops) {
  std::vector<std::vector<float>> out;
  ClipModuleFailure failure;
  if (!api_.face_embed(model_, crops, out, failure)) rethrow_clip_module_failure(failure);
  return out;
}

std::vector<std::vector<float>> FaceNetworks::run(FaceNet net, const std::vector<float>& input,
                                                  const std::vector<std::int64_t>& shape) {
  std::vector<std::vector<float>> out;
  ClipModuleFailure failure;
  if (!api_.face_run(model_, net, input, shape, out, failure)) rethrow_clip_module_failure(failure);
  return out;
}

// An empty string means the probe succeeded. The first outcome is kept for the life of the
// process, so later calls do not probe again.
std::string face_runtime_problem() {
  static std::once_flag once;
  static std::string* problem = new std::string;  // never destroyed
  // An exception leaving the lambda would keep the flag unset and make the next call probe again,
  // so standard exceptions become the stored text.
  std::call_once(once, [] {
    try {
      const ClipModuleApi* api = clip_module();
      if (!api) {
        *problem = "the tensor-runtime module cannot be loaded";
        return;
      }
      ClipModuleFailure failure;
      // A failure without a message needs substitute text, since an empty string would read as
      // success.
      if (!api->runtime_probe(failure)) *problem = failure.message.empty() ? "unknown failure" : failure.message;
    } catch (const std::exception& e) {
      *problem = e.what();
    }
  });
  return *problem;
}

}  // namespace lumatrove::vision
