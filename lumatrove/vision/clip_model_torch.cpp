// The CLIP towers in libtorch. The usual state-dict names load unchanged; at load the weights are
// laid out once for inference (fused and pre-scaled where the arithmetic allows).
#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/serialization/import_read.h>
#include <torch/torch.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "lumatrove/util/errors.h"
#include "lumatrove/vision/clip_model.h"

namespace lumatrove::vision {

namespace {

using torch::Tensor;
using Params = std::unordered_map<std::string, Tensor>;

// The intra-op threads of the model, set once before the first model runs: every core up to
// four, half of them beyond. One image is a product of 50 rows, which stops scaling past a few
// threads, and the rest of the program (scan stages, the server) shares the cores: a worker that
// waits for a busy core stalls every operation of the forward pass.
void set_threads_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    at::set_num_threads(static_cast<int>(cores <= 4 ? cores : std::max(4u, cores / 2)));
  });
}

// CLIP's QuickGELU is h * sigmoid(1.702 h). With fc's rows scaled by 1.702 and c_proj's columns
// by 1 / 1.702 it becomes one in-place SiLU between the two products.
constexpr double kGeluScale = 1.702;

// A linear layer y = x W^T + b over a rows x in matrix, its weight laid out once for the fastest
// product this runtime has. With oneDNN it is a 1 x 1 convolution over the rows as one image
// column, whose weight oneDNN keeps in its own blocked layout: its inner product would re-block a
// plain weight on every call. Without oneDNN it is BLAS on the pre-transposed weight.
class Linear {
 public:
  Linear() = default;
  Linear(const Tensor& weight, Tensor bias) : bias_(std::move(bias)), out_(weight.size(0)) {
    if (at::hasMKLDNN()) {
      const Tensor as_kernel = weight.contiguous().view({weight.size(0), weight.size(1), 1, 1});
      packed_ =
          torch::mkldnn_reorder_conv2d_weight(as_kernel.to_mkldnn(), {0, 0}, {1, 1}, {1, 1}, 1);
    } else {
      transposed_ = weight.t().contiguous();
    }
  }

  Tensor operator()(const Tensor& x) const {
    const std::int64_t rows = x.size(0);
    if (packed_.defined()) {
      // rows x in -> 1 x in x rows x 1 (channels first), and back.
      const Tensor column = x.t().reshape({1, x.size(1), rows, 1});
      return torch::mkldnn_convolution(column, packed_, bias_, {0, 0}, {1, 1}, {1, 1}, 1)
          .view({out_, rows})
          .t()
          .contiguous();
    }
    return torch::addmm(bias_, x, transposed_);
  }

 private:
  Tensor bias_;
  std::int64_t out_ = 0;
  Tensor packed_;      // oneDNN convolution weight
  Tensor transposed_;  // in x out, dense
};

struct LayerNorm {
  Tensor weight, bias;
  Tensor operator()(const Tensor& x) const {
    return torch::layer_norm(x, {x.size(-1)}, weight, bias, 1e-5);
  }
};

struct Block {
  LayerNorm ln_1, ln_2;
  Linear qkv;  // query rows pre-scaled by 1 / sqrt(head size)
  Linear out, fc, proj;
};

// A stack of residual attention blocks over batch x length tokens held as one
// (batch * length) x width matrix.
class Tower {
 public:
  Tower() = default;
  Tower(const Params& params, const std::string& prefix, int layers, int width, int heads)
      : width_(width), heads_(heads) {
    const auto p = [&](const std::string& name) { return params.at(prefix + name); };
    const double query_scale = 1.0 / std::sqrt(static_cast<double>(width / heads));
    for (int i = 0; i < layers; ++i) {
      const std::string block = "transformer.resblocks." + std::to_string(i) + ".";
      Block b;
      b.ln_1 = {p(block + "ln_1.weight"), p(block + "ln_1.bias")};
      b.ln_2 = {p(block + "ln_2.weight"), p(block + "ln_2.bias")};
      Tensor in_weight = p(block + "attn.in_proj_weight").clone();
      Tensor in_bias = p(block + "attn.in_proj_bias").clone();
      in_weight.narrow(0, 0, width).mul_(query_scale);
      in_bias.narrow(0, 0, width).mul_(query_scale);
      b.qkv = Linear(in_weight, in_bias);
      b.out = Linear(p(block + "attn.out_proj.weight"), p(block + "attn.out_proj.bias"));
      b.fc = Linear(p(block + "mlp.c_fc.weight") * kGeluScale,
                    p(block + "mlp.c_fc.bias") * kGeluScale);
      b.proj = Linear(p(block + "mlp.c_proj.weight") / kGeluScale, p(block + "mlp.c_proj.bias"));
      blocks_.push_back(std::move(b));
    }
  }

  // Runs every block over `x` ((batch * length) x width, updated in place where it can) and
  // returns only the rows of `keep` (indices into those rows): the last block computes its
  // attention output, residual and MLP for those rows alone. `mask` (length x length, added to
  // the attention scores) may be undefined.
  Tensor forward(Tensor x, std::int64_t batch, const Tensor& mask, const Tensor& keep) const {
    const std::int64_t length = x.size(0) / batch;
    const std::int64_t head_dim = width_ / heads_;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const Block& b = blocks_[i];
      const bool last = i + 1 == blocks_.size();
      // batch x length x (q, k, v) x heads x head_dim -> (q, k, v) x batch x heads x ...
      const Tensor qkv = b.qkv(b.ln_1(x))
                             .view({batch, length, 3, heads_, head_dim})
                             .permute({2, 0, 3, 1, 4})
                             .reshape({3, batch * heads_, length, head_dim});
      const Tensor keys_t = qkv[1].transpose(1, 2);
      const Tensor scores =
          mask.defined() ? torch::baddbmm(mask, qkv[0], keys_t) : torch::bmm(qkv[0], keys_t);
      Tensor attended = torch::bmm(torch::softmax(scores, -1), qkv[2])
                            .view({batch, heads_, length, head_dim})
                            .permute({0, 2, 1, 3})
                            .reshape({batch * length, width_});
      if (last && keep.defined()) {
        x = x.index_select(0, keep);
        attended = attended.index_select(0, keep);
      }
      x.add_(b.out(attended));
      Tensor h = b.fc(b.ln_2(x));
      torch::silu_(h);
      x.add_(b.proj(h));
    }
    if (blocks_.empty() && keep.defined()) x = x.index_select(0, keep);
    return x;
  }

 private:
  std::vector<Block> blocks_;
  std::int64_t width_ = 0;
  std::int64_t heads_ = 1;
};

class TorchClipModel final : public ClipModel {
 public:
  TorchClipModel(ClipConfig config, const Params& params) : config_(config) {
    const auto p = [&](const std::string& name) { return params.at(name).contiguous(); };
    const std::int64_t vw = config_.vision_width;
    // The patch convolution (stride = kernel) is a product over flattened patches.
    patch_embed_ = Linear(p("visual.conv1.weight").reshape({vw, -1}), torch::zeros({vw}));
    class_embedding_ = p("visual.class_embedding");
    vision_positions_ = p("visual.positional_embedding");
    ln_pre_ = {p("visual.ln_pre.weight"), p("visual.ln_pre.bias")};
    vision_ =
        Tower(params, "visual.", config_.vision_layers, config_.vision_width, config_.vision_heads);
    ln_post_ = {p("visual.ln_post.weight"), p("visual.ln_post.bias")};
    vision_proj_ = p("visual.proj");

    token_embedding_ = p("token_embedding.weight");
    text_positions_ = p("positional_embedding");
    text_ = Tower(params, "", config_.text_layers, config_.text_width, config_.text_heads);
    ln_final_ = {p("ln_final.weight"), p("ln_final.bias")};
    text_proj_ = p("text_projection");
    const std::int64_t n = config_.context_length;
    causal_mask_ = torch::full({n, n}, -std::numeric_limits<float>::infinity()).triu(1);
  }

  const ClipConfig& config() const override { return config_; }

  std::vector<std::vector<float>> encode_images(const std::vector<PreparedImage>& images) override {
    const std::int64_t s = config_.image_size;
    for (const PreparedImage& image : images) {
      if (static_cast<std::int64_t>(image.size()) != 3 * s * s) {
        throw ValueError("a prepared image has the wrong size for this model");
      }
    }
    torch::InferenceMode guard;
    const auto batch = static_cast<std::int64_t>(images.size());
    Tensor pixels = torch::empty({batch, 3, s, s});
    float* into = pixels.data_ptr<float>();
    for (const PreparedImage& image : images) {
      std::copy(image.begin(), image.end(), into);
      into += image.size();
    }
    return to_rows(encode_image_tensor(pixels));
  }

  std::vector<std::vector<float>> encode_texts(
      const std::vector<std::vector<std::int64_t>>& tokens) override {
    const std::int64_t n = config_.context_length;
    for (const auto& row : tokens) {
      if (static_cast<std::int64_t>(row.size()) != n) {
        throw ValueError("a token row does not have the model's context length");
      }
      for (std::int64_t id : row) {
        if (id < 0 || id >= config_.vocab_size)
          throw ValueError("a token id is outside the vocabulary");
      }
    }
    torch::InferenceMode guard;
    const auto batch = static_cast<std::int64_t>(tokens.size());
    Tensor ids = torch::empty({batch, n}, torch::kLong);
    std::int64_t* into = ids.data_ptr<std::int64_t>();
    for (const auto& row : tokens) into = std::copy(row.begin(), row.end(), into);
    return to_rows(encode_text_tensor(ids));
  }

 private:
  // Batch x 3 x size x size -> batch x embed_dim, pooled at the class token.
  Tensor encode_image_tensor(const Tensor& pixels) const {
    const std::int64_t batch = pixels.size(0), width = config_.vision_width;
    const std::int64_t patch = config_.patch_size, grid = config_.grid();
    const std::int64_t tokens = grid * grid + 1;
    // batch x 3 x grid x patch x grid x patch -> (batch * grid * grid) x (3 * patch * patch)
    const Tensor patches = pixels.view({batch, 3, grid, patch, grid, patch})
                               .permute({0, 2, 4, 1, 3, 5})
                               .reshape({batch * grid * grid, 3 * patch * patch});
    Tensor x = torch::empty({batch, tokens, width});
    x.select(1, 0).copy_(class_embedding_.expand({batch, width}));
    x.narrow(1, 1, grid * grid).copy_(patch_embed_(patches).view({batch, grid * grid, width}));
    x.add_(vision_positions_);
    x = ln_pre_(x.view({batch * tokens, width}));
    const Tensor keep = torch::arange(batch, torch::kLong) * tokens;
    x = vision_.forward(std::move(x), batch, {}, keep);
    return torch::matmul(ln_post_(x), vision_proj_);
  }

  // Batch x context ids -> batch x embed_dim, pooled at each row's end-of-text token (the
  // highest id of the vocabulary, hence the arg-max). Attention is causal, so the positions after
  // the last end-of-text token of the batch are never computed.
  Tensor encode_text_tensor(const Tensor& ids) const {
    const std::int64_t batch = ids.size(0), width = config_.text_width;
    const Tensor ends = ids.argmax(-1);
    const std::int64_t length = ends.max().item<std::int64_t>() + 1;
    const Tensor used = ids.narrow(1, 0, length);
    Tensor x = torch::embedding(token_embedding_, used) + text_positions_.narrow(0, 0, length);
    const Tensor mask = causal_mask_.narrow(0, 0, length).narrow(1, 0, length);
    const Tensor keep = torch::arange(batch, torch::kLong) * length + ends;
    x = text_.forward(x.view({batch * length, width}), batch, mask, keep);
    return torch::matmul(ln_final_(x), text_proj_);
  }

  static std::vector<std::vector<float>> to_rows(const Tensor& features) {
    const Tensor rows = features.contiguous().to(torch::kFloat);
    std::vector<std::vector<float>> out;
    const float* data = rows.data_ptr<float>();
    for (std::int64_t i = 0; i < rows.size(0); ++i, data += rows.size(1)) {
      out.emplace_back(data, data + rows.size(1));
    }
    return out;
  }

  ClipConfig config_;
  Linear patch_embed_;
  Tensor class_embedding_, vision_positions_, vision_proj_;
  LayerNorm ln_pre_, ln_post_;
  Tower vision_;
  Tensor token_embedding_, text_positions_, text_proj_;
  LayerNorm ln_final_;
  Tower text_;
  Tensor causal_mask_;
};

// What a TorchScript archive's data pickle holds, by dotted attribute path: its tensors and its
// integer attributes. Every object of the pickle stands in as one generic type whose one slot
// keeps the object's attribute dictionary, so no class of the archive's code is needed: the code
// is never compiled or run.
struct ArchiveContents {
  std::map<std::string, Tensor> tensors;
  std::map<std::string, std::int64_t> integers;
};

void collect(const c10::IValue& value, const std::string& path, ArchiveContents& out, int depth) {
  if (depth > 64) throw ValueError("the archive's objects nest too deeply");
  if (value.isTensor()) {
    out.tensors.emplace(path, value.toTensor());
  } else if (value.isInt()) {
    out.integers.emplace(path, value.toInt());
  } else if (value.isObject()) {
    const c10::IValue state = value.toObjectRef().getSlot(0);
    if (!state.isGenericDict()) return;
    for (const auto& item : state.toGenericDict()) {
      if (!item.key().isString()) continue;
      const std::string& name = item.key().toStringRef();
      collect(item.value(), path.empty() ? name : path + "." + name, out, depth + 1);
    }
  }
}

ArchiveContents read_archive(const fs::path& path) {
  try {
    caffe2::serialize::PyTorchStreamReader reader(path.string());
    if (!reader.hasRecord("data.pkl")) {
      throw ValueError("it holds no data.pkl, so it is not a TorchScript archive this program reads");
    }
    auto unit = std::make_shared<torch::jit::CompilationUnit>();
    const c10::ClassTypePtr object_type =
        c10::ClassType::create(c10::QualifiedName("__torch__.lumatrove.ArchiveObject"), unit);
    object_type->addAttribute("state", c10::AnyType::get());
    const c10::StrongTypePtr as_object(unit, object_type);
    torch::jit::TypeResolver resolve = [&](const c10::QualifiedName& name) {
      if (name.prefix().rfind("__torch__", 0) == 0) return as_object;
      return c10::StrongTypePtr(
          unit, torch::jit::Unpickler::defaultTypeParser(name.qualifiedName()));
    };
    torch::jit::ObjLoader load = [](const c10::StrongTypePtr& type, c10::IValue state) {
      auto object = c10::ivalue::Object::create(type, 1);
      object->setSlot(0, std::move(state));
      return object;
    };
    const c10::IValue root = torch::jit::readArchiveAndTensors(
        "data", "", "", resolve, load, at::Device(at::kCPU), reader);
    ArchiveContents contents;
    collect(root, "", contents, 0);
    return contents;
  } catch (const ValueError&) {
    throw;
  } catch (const c10::Error& e) {
    throw RuntimeError("cannot read the archive " + path.string() + ": " +
                       e.what_without_backtrace());
  }
}

// The scalars an archive carries beside the weights, with the shape member each must equal.
std::vector<std::pair<std::string, int>> archive_scalars(const ClipConfig& config) {
  return {{"input_resolution", config.image_size},
          {"context_length", config.context_length},
          {"vocab_size", config.vocab_size}};
}

// The weights as 32-bit float tensors, after a strict check of every name, shape and scalar.
Params archive_params(ArchiveContents contents, const ClipConfig& config) {
  std::vector<std::string> problems;
  for (const auto& [name, expected] : archive_scalars(config)) {
    std::optional<std::int64_t> value;
    if (auto it = contents.tensors.find(name); it != contents.tensors.end()) {
      if (it->second.numel() == 1 && !it->second.is_complex()) {
        value = it->second.to(torch::kLong).item<std::int64_t>();
      } else {
        problems.push_back(name + " is not a single number");
      }
      contents.tensors.erase(it);
    } else if (auto number = contents.integers.find(name); number != contents.integers.end()) {
      value = number->second;
    } else {
      problems.push_back("missing " + name);
    }
    if (value && *value != expected) {
      problems.push_back(name + " is " + std::to_string(*value) + ", expected " +
                         std::to_string(expected));
    }
  }
  Params params;
  for (const auto& [name, shape] : clip_parameter_shapes(config)) {
    const auto it = contents.tensors.find(name);
    if (it == contents.tensors.end()) {
      problems.push_back("missing " + name);
      continue;
    }
    const Tensor& tensor = it->second;
    const std::vector<std::int64_t> actual(tensor.sizes().begin(), tensor.sizes().end());
    if (actual != shape) {
      problems.push_back(name + " has shape " + shape_text(actual) + ", expected " +
                         shape_text(shape));
    } else if (!tensor.is_floating_point()) {
      problems.push_back(name + " has dtype " + std::string(c10::toString(tensor.scalar_type())) +
                         ", expected a float type");
    } else {
      params.emplace(name, tensor.detach().to(torch::kFloat).contiguous());
    }
    contents.tensors.erase(it);
  }
  for (const auto& [name, tensor] : contents.tensors) problems.push_back("unexpected " + name);
  if (!problems.empty()) throw_weight_mismatches(problems);
  return params;
}

}  // namespace

std::unique_ptr<ClipModel> ClipModel::load(const SafetensorsFile& file, const ClipConfig& config) {
  config.validate();
  const std::vector<std::string> problems = weight_mismatches(file, config);
  if (!problems.empty()) throw_weight_mismatches(problems);
  set_threads_once();
  std::unordered_map<std::string, Tensor> params;
  for (const auto& [name, shape] : clip_parameter_shapes(config)) {
    Tensor tensor = torch::empty(shape, torch::kFloat);
    file.read_floats_into(file.tensors().at(name), tensor.data_ptr<float>());
    params.emplace(name, std::move(tensor));
  }
  return std::make_unique<TorchClipModel>(config, params);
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
  return std::make_unique<TorchClipModel>(config, params);
}


std::unique_ptr<ClipModel> ClipModel::load_archive(const fs::path& path, const ClipConfig& config) {
  config.validate();
  torch::NoGradGuard no_grad;
  Params params = archive_params(read_archive(path), config);
  set_threads_once();
  return std::make_unique<TorchClipModel>(config, params);
}

}  // namespace lumatrove::vision
