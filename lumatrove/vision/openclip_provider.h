// The CLIP ViT-B-32 vision provider: weights from a local ".safetensors" file found by the model
// cache, the byte-pair tokenizer beside them, inference on the CPU. Torch-free header.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/util/host.h"
#include "lumatrove/vision/clip_config.h"
#include "lumatrove/vision/provider.h"
#include "lumatrove/vision/weight_pins.h"

namespace lumatrove::vision {

class BpeTokenizer;
class ClipModel;

// Where the provider looks and what it trusts; empty members take the real defaults.
struct OpenCLIPOptions {
  std::optional<fs::path> home{};                  // default: the user's home
  std::optional<Env> env{};                        // default: the process environment
  std::optional<WeightPins> pins{};                // default: pinned_weight_digests()
  std::function<bool()> heif_available{};          // default: the image library's HEIF loader
  std::function<void()> before_dimension_probe{};  // a throw here fails the probe
  // The model shape a weight archive must have (default: the architecture's own).
  std::optional<ClipConfig> archive_config{};
};

class OpenCLIPProvider final : public VisionProvider {
 public:
  // Loads the model once. Throws VisionDependencyMissing when the tensor runtime is absent, and
  // RuntimeError "Failed to load ..." with the resolved weight file, its existence, suffix, the
  // safetensors status and the cache folder when the weights cannot be loaded: no local file,
  // a pickled (".pt"/".bin") file that is not the pinned archive, a pinned file whose digest
  // differs, a damaged file, or one whose parameters do not match the architecture. Never
  // downloads (ensure_vision_model does, for the callers allowed to).
  explicit OpenCLIPProvider(std::string model_arch = kDefaultModelArch,
                            std::string pretrained = kDefaultPretrained,
                            std::optional<fs::path> cache_dir = {}, OpenCLIPOptions options = {});
  ~OpenCLIPProvider() override;

  // Thread-safe (inference is serialised).
  EmbeddingBlob embed_image(const fs::path& path) override;
  EmbeddingBlob embed_text(const std::string& query) override;
  // One blob per image, encoded as one batch; the errors of embed_image for the first file that
  // fails.
  std::vector<EmbeddingBlob> embed_images(const std::vector<fs::path>& paths);
  std::string model_name() const override { return model_arch_ + "/" + pretrained_; }
  int embedding_dimension() const override { return dimension_; }

  const fs::path& cache_dir() const { return cache_dir_; }
  const std::optional<fs::path>& resolved_weight() const { return resolved_weight_; }
  // "available", "unavailable:<type>:<message>" or "not-checked".
  const std::string& safetensors_status() const { return safetensors_status_; }

 private:
  std::string model_arch_;
  std::string pretrained_;
  fs::path cache_dir_;
  std::optional<fs::path> resolved_weight_;
  std::string safetensors_status_ = "not-checked";
  OpenCLIPOptions options_;
  std::unique_ptr<ClipModel> model_;
  std::unique_ptr<BpeTokenizer> tokenizer_;
  int dimension_ = kDefaultEmbeddingDimension;
  std::mutex inference_mu_;
};

// The tokenizer file for weights in `weight_dir`: beside them, else in `cache_dir`, else in
// `user_dir` (where the download puts it) when given, else in the bundled model folder;
// gzip-compressed name first. Nothing when none exists.
std::optional<fs::path> find_tokenizer_file(const fs::path& weight_dir, const fs::path& cache_dir,
                                            const std::optional<fs::path>& user_dir = {});

}  // namespace lumatrove::vision
