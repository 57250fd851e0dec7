// Builds without a tensor runtime: the model cannot be made.
#include "lumatrove/vision/clip_model.h"
#include "lumatrove/vision/dependencies.h"

namespace lumatrove::vision {

std::unique_ptr<ClipModel> ClipModel::load(const SafetensorsFile&, const ClipConfig&) {
  throw VisionDependencyMissing("libtorch", install_command());
}

std::unique_ptr<ClipModel> ClipModel::with_random_weights(const ClipConfig&, std::uint64_t) {
  throw VisionDependencyMissing("libtorch", install_command());
}

}  // namespace lumatrove::vision
