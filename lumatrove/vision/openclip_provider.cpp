// The CLIP vision provider.
#include "lumatrove/vision/openclip_provider.h"

#include <cmath>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/vision/clip_model.h"
#include "lumatrove/vision/dependencies.h"
#include "lumatrove/vision/image_transform.h"
#include "lumatrove/vision/model_cache.h"
#include "lumatrove/vision/safetensors.h"
#include "lumatrove/vision/tokenizer.h"
#include "lumatrove/vision/vision_libraries.h"

namespace lumatrove::vision {

namespace {

// Scales a model row to length 1, so the dot product of two stored blobs is their cosine
// similarity. The row {3, 4} has sum 25 and norm 5, and becomes {0.6, 0.8}. The sum is kept in
// double to lose less precision over a long row.
EmbeddingBlob normalised_blob(const std::vector<float>& row) {
  double sum = 0.0;
  for (float v : row) sum += static_cast<double>(v) * v;
  const double norm = std::sqrt(sum);
  // Written as a negated comparison so that NaN is refused too: NaN > 0.0 is false. Infinity
  // passes that test and needs the second one. Dividing by such a norm would store an embedding
  // that cannot be compared.
  if (!(norm > 0.0) || !std::isfinite(norm)) {
    throw RuntimeError("the model produced a zero or non-finite feature vector");
  }
  std::vector<float> unit(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) unit[i] = static_cast<float>(row[i] / norm);
  return encode_embedding(unit);
}

// The error code overload does not throw on a file system error, so building a failure message
// cannot replace the failure it reports.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::optional<fs::path> find_tokenizer_file(const fs::path& weight_dir, const fs::path& cache_dir,
                                            const std::optional<fs::path>& user_dir) {
  std::vector<fs::path> dirs{weight_dir, cache_dir};
  if (user_dir) dirs.push_back(*user_dir);
  if (auto bundled = bundled_model_dir()) dirs.push_back(*bundled);
  // Folders are the outer loop, so either name in an earlier folder wins over both names in a
  // later one.
  for (const fs::path& dir : dirs) {
    for (const char* name : {kTokenizerFileName, kTokenizerPlainFileName}) {
      // A missing or unreadable folder sets the code and counts as no match, and the search goes
      // on.
      std::error_code ec;
      if (fs::is_regular_file(dir / name, ec)) return dir / name;
    }
  }
  return std::nullopt;
}

OpenCLIPProvider::OpenCLIPProvider(std::string model_arch, std::string pretrained,
                                   std::optional<fs::path> cache_dir, OpenCLIPOptions options)
    : model_arch_(std::move(model_arch)),
      pretrained_(std::move(pretrained)),
      options_(std::move(options)) {
  // Checked before anything is looked up and outside the try block, so the exception keeps its own
  // type.
  if (!component_present("libtorch") || !component_present("clip")) {
    throw VisionDependencyMissing("libtorch", install_command());
  }
  const Env env = options_.env.value_or(process_env());
  cache_dir_ = cache_dir ? *cache_dir : resolve_provider_cache_dir(options_.home, env);
  // Only the "openai" tag is looked up. Any other tag leaves the weight empty and ends in the "no
  // local weight file" error below.
  if (pretrained_ == "openai") resolved_weight_ = find_cached_model_file(options_.home, env);
  // Lower-cased so that ".SAFETENSORS" is recognised as well. Declared before the try block
  // because the handler reports it.
  const std::string suffix =
      resolved_weight_ ? util::to_lower_ascii(resolved_weight_->extension().string()) : "";
  const bool safetensors = suffix == ".safetensors";
  // The reader is part of this program, so it is available whenever a file needs it.
  if (safetensors) safetensors_status_ = "available";

  try {
    if (!resolved_weight_) {
      throw RuntimeError("no local weight file was found for tag '" + pretrained_ +
                         "'; the default weights are downloaded once only when vision is asked "
                         "for (--vision on, --enable-vision, enrich vision), or place them in " +
                         cache_dir_.string());
    }
    const WeightPins pins = options_.pins.value_or(pinned_weight_digests());
    // The pin is looked up by file name alone, which only admits the file as a candidate; the
    // digest check below decides on its content.
    const bool pinned_archive = !safetensors && pins.count(resolved_weight_->filename().string());
    if (!safetensors && !pinned_archive) {
      throw RuntimeError("refusing to load " + resolved_weight_->filename().string() +
                         ": only .safetensors weights are loaded, and the pinned weight archive "
                         "once its digest matched; never other pickled " +
                         (suffix.empty() ? std::string("files") : suffix + " files"));
    }
    // The archive is read only once its content is known to be the published one.
    verify_pinned_digest(*resolved_weight_, pins);
    // Declared outside both branches because the tokenizer check below needs the vocabulary size
    // of whichever was taken.
    ClipConfig config;
    if (safetensors) {
      const SafetensorsFile file(*resolved_weight_);
      config = clip_config_for(model_arch_, file.metadata());
      config.validate();
      model_ = ClipModel::load(file, config);
    } else {
      // An archive is given no metadata to derive its shape from, hence the empty map, unless the
      // options name the shape.
      config = options_.archive_config ? *options_.archive_config : clip_config_for(model_arch_, {});
      model_ = ClipModel::load_archive(*resolved_weight_, config);
    }
    const auto tokenizer_file =
        find_tokenizer_file(resolved_weight_->parent_path(), cache_dir_, user_model_dir(env, options_.home));
    if (!tokenizer_file) {
      throw RuntimeError(std::string("the tokenizer file ") + kTokenizerFileName +
                         " is not beside the weights");
    }
    tokenizer_ = std::make_unique<BpeTokenizer>(BpeTokenizer::from_file(*tokenizer_file));
    // Token ids are row numbers in the model's text embedding, so a tokenizer of another size
    // would pick wrong rows or rows that do not exist.
    if (tokenizer_->vocab_size() != static_cast<std::size_t>(config.vocab_size)) {
      throw RuntimeError("the tokenizer's vocabulary of " +
                         std::to_string(tokenizer_->vocab_size()) +
                         " tokens does not match the model's " + std::to_string(config.vocab_size));
    }
  } catch (const VisionDependencyMissing&) {
    // Must stand before the general handler, since the first matching one is taken and that one
    // would turn it into a RuntimeError.
    throw;
  } catch (const std::exception& e) {
    // The weight is still empty when no file was found, so it is tested before each dereference.
    const bool found = resolved_weight_.has_value();
    throw RuntimeError("Failed to load OpenCLIP model " + model_arch_ +
                       " (pretrained=" + pretrained_ + "): " + e.what() +
                       "; resolved_weight=" + (found ? resolved_weight_->string() : "none") +
                       "; exists=" + (found && file_exists(*resolved_weight_) ? "true" : "false") +
                       "; suffix=" + suffix + "; safetensors=" + safetensors_status_ +
                       "; cache_dir=" + cache_dir_.string());
  }

  try {
    if (options_.before_dimension_probe) options_.before_dimension_probe();
    const int size = model_->config().image_size;
    // A black-box run on an all-zero picture of three channels: an image size of 224 gives 3 * 224
    // * 224 = 150528 floats. The cast makes the whole product std::size_t.
    const PreparedImage zeros(static_cast<std::size_t>(3) * size * size, 0.0f);
    const auto rows = model_->encode_images({zeros});
    dimension_ = static_cast<int>(rows.at(0).size());
  } catch (const std::exception&) {
    // A failed probe is logged and not fatal: the loaded model stays in use with the default
    // dimension.
    util::log_swallowed_failure(logging::get_logger("vision"), "OpenCLIP dimension probe",
                                "assuming " + std::to_string(kDefaultEmbeddingDimension));
    dimension_ = kDefaultEmbeddingDimension;
  }
}

OpenCLIPProvider::~OpenCLIPProvider() = default;

EmbeddingBlob OpenCLIPProvider::embed_image(const fs::path& path) {
  return embed_images({path}).at(0);
}

std::vector<EmbeddingBlob> OpenCLIPProvider::embed_images(const std::vector<fs::path>& paths) {
  TransformOptions transform{model_->config().image_size, options_.heif_available};
  std::vector<PreparedImage> prepared;
  prepared.reserve(paths.size());
  // Pictures are prepared outside the try block and the lock: a file error keeps its own type, and
  // threads can prepare pictures while another one runs the model. The first failing file ends the
  // whole batch.
  for (const fs::path& path : paths) {
    prepared.push_back(vision_libraries().prepare_image_file(path, transform));
  }
  // Returns before the model is given an empty batch and before the handler could call front() on
  // an empty list.
  if (paths.empty()) return {};
  try {
    std::vector<std::vector<float>> rows;
    {
      std::lock_guard lock(inference_mu_);
      rows = model_->encode_images(prepared);
    }
    std::vector<EmbeddingBlob> blobs;
    for (const auto& row : rows) blobs.push_back(normalised_blob(row));
    return blobs;
  } catch (const std::exception& e) {
    // The batch fails as a whole, so the first path stands for it even when another picture was
    // the cause.
    throw RuntimeError("Embedding generation failed for " + paths.front().string() + ": " +
                       e.what());
  }
}

EmbeddingBlob OpenCLIPProvider::embed_text(const std::string& query) {
  try {
    // Runs before the lock is taken, so tokenize must stay callable from several threads at once.
    const std::vector<std::int64_t> tokens =
        tokenizer_->tokenize(query, model_->config().context_length);
    std::vector<std::vector<float>> rows;
    {
      std::lock_guard lock(inference_mu_);
      rows = model_->encode_texts({tokens});
    }
    return normalised_blob(rows.at(0));
  } catch (const std::exception& e) {
    throw RuntimeError("Text embedding failed for query '" + query + "': " + e.what());
  }
}

// Nothing is cached here: each call constructs a provider and loads the weights again.
std::shared_ptr<VisionProvider> make_default_provider(const std::optional<fs::path>& cache_dir) {
  return std::make_shared<OpenCLIPProvider>(kDefaultModelArch, kDefaultPretrained, cache_dir);
}

}  // namespace lumatrove::vision
