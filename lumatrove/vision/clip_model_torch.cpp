// The CLIP towers in libtorch, as functions over a name -> tensor map so the usual state-dict
// names load unchanged.
#include <torch/torch.h>

#include <mutex>
#include <thread>
#include <unordered_map>

#include "lumatrove/errors.h"
#include "lumatrove/vision/clip_model.h"

namespace lumatrove::vision {

namespace {

using torch::Tensor;

void set_threads_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const unsigned cores = std::thread::hardware_concurrency();
    torch::set_num_threads(static_cast<int>(cores == 0 ? 1 : cores));
  });
}

class TorchClipModel final : public ClipModel {
 public:
  TorchClipModel(ClipConfig config, std::unordered_map<std::string, Tensor> params)
      : config_(config), params_(std::move(params)) {
    const std::int64_t n = config_.context_length;
    causal_mask_ = torch::full({n, n}, -std::numeric_limits<float>::infinity()).triu(1);
  }

  const ClipConfig& config() const override { return config_; }

  std::vector<std::vector<float>> encode_images(const std::vector<PreparedImage>& images) override {
    const std::int64_t s = config_.image_size;
    std::vector<Tensor> rows;
    for (const PreparedImage& image : images) {
      if (static_cast<std::int64_t>(image.size()) != 3 * s * s) {
        throw ValueError("a prepared image has the wrong size for this model");
      }
      rows.push_back(torch::from_blob(const_cast<float*>(image.data()), {3, s, s}));
    }
    torch::InferenceMode guard;
    return to_rows(encode_image_tensor(torch::stack(rows)));
  }

  std::vector<std::vector<float>> encode_texts(
      const std::vector<std::vector<std::int64_t>>& tokens) override {
    const std::int64_t n = config_.context_length;
    std::vector<Tensor> rows;
    for (const auto& row : tokens) {
      if (static_cast<std::int64_t>(row.size()) != n) {
        throw ValueError("a token row does not have the model's context length");
      }
      for (std::int64_t id : row) {
        if (id < 0 || id >= config_.vocab_size)
          throw ValueError("a token id is outside the vocabulary");
      }
      rows.push_back(torch::from_blob(const_cast<std::int64_t*>(row.data()), {n}, torch::kLong));
    }
    torch::InferenceMode guard;
    return to_rows(encode_text_tensor(torch::stack(rows)));
  }

  // Batch x 3 x size x size -> batch x embed_dim.
  Tensor encode_image_tensor(const Tensor& pixels) {
    const std::int64_t width = config_.vision_width;
    Tensor x = torch::conv2d(pixels, p("visual.conv1.weight"), {}, config_.patch_size);
    x = x.flatten(2).transpose(1, 2);  // batch x patches x width
    const Tensor cls =
        p("visual.class_embedding").view({1, 1, width}).expand({x.size(0), 1, width});
    x = torch::cat({cls, x}, 1) + p("visual.positional_embedding");
    x = layer_norm(x, "visual.ln_pre");
    x = transformer(x, "visual.", config_.vision_layers, config_.vision_heads, {});
    x = layer_norm(x.select(1, 0), "visual.ln_post");
    return torch::matmul(x, p("visual.proj"));
  }

  // Batch x context ids -> batch x embed_dim, pooled at each row's end-of-text token (the
  // highest id of the vocabulary, hence the arg-max).
  Tensor encode_text_tensor(const Tensor& tokens) {
    Tensor x = torch::embedding(p("token_embedding.weight"), tokens) + p("positional_embedding");
    x = transformer(x, "", config_.text_layers, config_.text_heads, causal_mask_);
    x = layer_norm(x, "ln_final");
    const Tensor rows = torch::arange(x.size(0));
    x = x.index({rows, tokens.argmax(-1)});
    return torch::matmul(x, p("text_projection"));
  }

 private:
  const Tensor& p(const std::string& name) const { return params_.at(name); }

  Tensor layer_norm(const Tensor& x, const std::string& prefix) const {
    return torch::layer_norm(x, {x.size(-1)}, p(prefix + ".weight"), p(prefix + ".bias"), 1e-5);
  }

  Tensor attention(const Tensor& x, const std::string& prefix, int heads,
                   const Tensor& mask) const {
    const std::int64_t batch = x.size(0), length = x.size(1), width = x.size(2);
    const std::int64_t head_dim = width / heads;
    const Tensor qkv = torch::linear(x, p(prefix + "in_proj_weight"), p(prefix + "in_proj_bias"));
    auto split = qkv.view({batch, length, 3, heads, head_dim}).permute({2, 0, 3, 1, 4});
    const Tensor q = split[0] * (1.0 / std::sqrt(static_cast<double>(head_dim)));
    Tensor scores = torch::matmul(q, split[1].transpose(-2, -1));
    if (mask.defined()) scores = scores + mask;
    const Tensor out = torch::matmul(torch::softmax(scores, -1), split[2])
                           .transpose(1, 2)
                           .reshape({batch, length, width});
    return torch::linear(out, p(prefix + "out_proj.weight"), p(prefix + "out_proj.bias"));
  }

  Tensor transformer(Tensor x, const std::string& prefix, int layers, int heads,
                     const Tensor& mask) const {
    for (int i = 0; i < layers; ++i) {
      const std::string block = prefix + "transformer.resblocks." + std::to_string(i) + ".";
      x = x + attention(layer_norm(x, block + "ln_1"), block + "attn.", heads, mask);
      Tensor h = torch::linear(layer_norm(x, block + "ln_2"), p(block + "mlp.c_fc.weight"),
                               p(block + "mlp.c_fc.bias"));
      h = h * torch::sigmoid(1.702 * h);  // the QuickGELU of the OpenAI weights
      x = x + torch::linear(h, p(block + "mlp.c_proj.weight"), p(block + "mlp.c_proj.bias"));
    }
    return x;
  }

  static std::vector<std::vector<float>> to_rows(const Tensor& features) {
    const Tensor rows = features.contiguous().to(torch::kFloat);
    std::vector<std::vector<float>> out;
    for (std::int64_t i = 0; i < rows.size(0); ++i) {
      const float* data = rows[i].data_ptr<float>();
      out.emplace_back(data, data + rows.size(1));
    }
    return out;
  }

  ClipConfig config_;
  std::unordered_map<std::string, Tensor> params_;
  Tensor causal_mask_;
};

}  // namespace

std::unique_ptr<ClipModel> ClipModel::load(const SafetensorsFile& file, const ClipConfig& config) {
  config.validate();
  const std::vector<std::string> problems = weight_mismatches(file, config);
  if (!problems.empty()) {
    std::string text;
    for (std::size_t i = 0; i < problems.size() && i < 5; ++i) {
      text += (i ? "; " : "") + problems[i];
    }
    if (problems.size() > 5) text += "; and " + std::to_string(problems.size() - 5) + " more";
    throw ValueError("weights do not match the model: " + text);
  }
  set_threads_once();
  std::unordered_map<std::string, Tensor> params;
  for (const auto& [name, shape] : clip_parameter_shapes(config)) {
    Tensor tensor = torch::empty(shape, torch::kFloat);
    file.read_floats_into(file.tensors().at(name), tensor.data_ptr<float>());
    params.emplace(name, std::move(tensor));
  }
  return std::make_unique<TorchClipModel>(config, std::move(params));
}

std::unique_ptr<ClipModel> ClipModel::with_random_weights(const ClipConfig& config,
                                                          std::uint64_t seed) {
  config.validate();
  set_threads_once();
  auto generator = at::detail::createCPUGenerator(seed);
  std::unordered_map<std::string, Tensor> params;
  for (const auto& [name, shape] : clip_parameter_shapes(config)) {
    params.emplace(name, torch::randn(shape, generator) * 0.02);
  }
  return std::make_unique<TorchClipModel>(config, std::move(params));
}

}  // namespace lumatrove::vision
