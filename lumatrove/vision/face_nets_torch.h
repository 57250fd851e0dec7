// The face networks in libtorch, inside the tensor-runtime module: the MTCNN cascade over an RGB
// image and Inception-ResNet-v1 over standardised crops. Only the module's own files include
// this header.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lumatrove/vision/face_nets.h"

namespace lumatrove::vision {

class FaceEngineModel {
 public:
  virtual ~FaceEngineModel() = default;
  // From checked weights (checked_face_weights of each network). Throws ValueError when a
  // tensor is missing or misshapen.
  static std::unique_ptr<FaceEngineModel> load(const FaceWeights& weights);
  // With seeded random weights (benchmarks).
  static std::unique_ptr<FaceEngineModel> with_random_weights(const EmbedderShape& shape,
                                                              std::uint64_t seed);

  // The faces of the image: the cascade's boxes (corners in the image's pixels) with the last
  // stage's probabilities, largest box first.
  virtual std::vector<DetectedBox> detect(const RgbImage& image,
                                          const DetectorSettings& settings) = 0;
  // One L2-normalised descriptor per crop (3 x 160 x 160 standardised values, channel-major).
  virtual std::vector<std::vector<float>> embed(const std::vector<std::vector<float>>& crops) = 0;
  // One network over an input batch (batch x 3 x height x width): its outputs flattened, in the
  // order offsets, probabilities (after softmax), then landmarks (the last stage only); for the
  // embedder the descriptors.
  virtual std::vector<std::vector<float>> run(FaceNet net, const std::vector<float>& input,
                                              const std::vector<std::int64_t>& shape) = 0;
};

// Turns a 2 x 2 array of zero bytes into a float tensor; throws what the runtime throws.
void face_runtime_probe();

}  // namespace lumatrove::vision
