// The face networks as the program holds them: the four weight files read and checked here,
// torch-free, then handed to the tensor-runtime module, which runs the networks. Loading the
// module happens on the first networks made (or the first runtime probe).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lumatrove/vision/face_nets.h"

namespace lumatrove::vision {

namespace fs = std::filesystem;

struct ClipModuleApi;
struct FaceModuleModel;

// Reads the state dicts of the cascade's three stages and of the embedder (in FaceNet order) and
// checks each against its network. Throws OsError when a file cannot be read, StateDictError
// when one is not a state dict this program reads, ValueError naming the file and its
// mismatches.
FaceWeights read_face_weights(const std::array<fs::path, 4>& files, const EmbedderShape& shape = {});

class FaceNetworks {
 public:
  // Throws VisionDependencyMissing when the module cannot be loaded, and what the module throws.
  static std::unique_ptr<FaceNetworks> load(const FaceWeights& weights);
  static std::unique_ptr<FaceNetworks> with_random_weights(const EmbedderShape& shape = {},
                                                           std::uint64_t seed = 0);
  ~FaceNetworks();
  FaceNetworks(const FaceNetworks&) = delete;
  FaceNetworks& operator=(const FaceNetworks&) = delete;

  // The cascade's faces: corners in the image's pixels, last-stage probabilities, largest first.
  std::vector<DetectedBox> detect(const RgbImage& image, const DetectorSettings& settings);
  // One L2-normalised 512-value descriptor per standardised 3 x 160 x 160 crop.
  std::vector<std::vector<float>> embed(const std::vector<std::vector<float>>& crops);
  // One network over a batch x 3 x height x width input (see FaceEngineModel::run).
  std::vector<std::vector<float>> run(FaceNet net, const std::vector<float>& input,
                                      const std::vector<std::int64_t>& shape);

 private:
  FaceNetworks(const ClipModuleApi& api, FaceModuleModel* model) : api_(api), model_(model) {}
  const ClipModuleApi& api_;
  FaceModuleModel* model_;
};

// Why the face networks cannot run here: the module's load failure or the runtime probe's error;
// empty when they can. Probed once per process (this loads the module); never throws.
std::string face_runtime_problem();

}  // namespace lumatrove::vision
