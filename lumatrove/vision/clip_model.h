// The CLIP model (ViT image tower and causal text tower) behind a torch-free interface. Inference
// runs on the CPU without gradients.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lumatrove/vision/clip_config.h"
#include "lumatrove/vision/image_transform.h"
#include "lumatrove/vision/safetensors.h"

namespace lumatrove::vision {

// Checks a weight file's header against the model shape before anything is read: every
// parameter present with its shape and a float dtype, and no other names. Returns the problems
// found (empty when it matches).
std::vector<std::string> weight_mismatches(const SafetensorsFile& file, const ClipConfig& config);

// "weights do not match the model: " and the first five problems; throws it as ValueError.
[[noreturn]] void throw_weight_mismatches(const std::vector<std::string>& problems);

// "[768, 3, 32, 32]".
std::string shape_text(const std::vector<std::int64_t>& shape);

class ClipModel {
 public:
  virtual ~ClipModel() = default;

  // Loads the weights strictly (weight_mismatches must be empty). Throws VisionDependencyMissing
  // when this build has no tensor runtime, ValueError naming the mismatches, SafetensorsError or
  // OsError when the data cannot be read.
  static std::unique_ptr<ClipModel> load(const SafetensorsFile& file, const ClipConfig& config);
  // Loads the weights of a TorchScript archive as the CLIP authors publish it: every tensor of
  // the model under its parameter name (any float type, converted to 32 bits), plus the scalars
  // "input_resolution", "context_length" and "vocab_size", which must equal the model shape's
  // and are then dropped. Only the archive's data is read; its code is never compiled or run, so
  // callers check the file's digest first. Throws ValueError naming the mismatches (a missing,
  // extra or misshapen tensor, a scalar that differs), RuntimeError for an archive that cannot be
  // read, VisionDependencyMissing without a tensor runtime.
  static std::unique_ptr<ClipModel> load_archive(const std::filesystem::path& path,
                                                 const ClipConfig& config);
  // A model with seeded random weights (benchmarks). Throws VisionDependencyMissing without a
  // tensor runtime.
  static std::unique_ptr<ClipModel> with_random_weights(const ClipConfig& config,
                                                        std::uint64_t seed = 0);

  virtual const ClipConfig& config() const = 0;
  // One feature row (embed_dim values, not normalised) per prepared image or per token row of
  // context_length ids. Not safe for concurrent calls on one model.
  virtual std::vector<std::vector<float>> encode_images(
      const std::vector<PreparedImage>& images) = 0;
  virtual std::vector<std::vector<float>> encode_texts(
      const std::vector<std::vector<std::int64_t>>& tokens) = 0;
};

}  // namespace lumatrove::vision
