// The MTCNN cascade and Inception-ResNet-v1 in libtorch. Batch norms are folded into the
// convolutions before them at load, the residual scales into the blocks' last convolutions, and
// the 1 x 1 convolutions that read one input side by side run as one.
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "lumatrove/util/errors.h"
#include "lumatrove/vision/face_nets_torch.h"

namespace lumatrove::vision {

namespace {

using torch::Tensor;
namespace F = torch::nn::functional;

// Runs face detection and face embedding on libtorch. At load, each network reads its tensors by
// name through Weights and folds what it can into fewer convolutions. Detection builds an image
// pyramid, lets the first network propose boxes on each level, then has the second and third
// networks rescore crops of the survivors, with suppression and box correction between them. The
// pyramid levels are kept so that later crops can be read from an already reduced image. Embedding
// passes fixed-size crops through the residual network and returns unit-length descriptors.
constexpr double kBnEps = 1e-3;
// Each residual block multiplies its branch output by this before adding it to the input;
// scaled_up folds it into the weights.
constexpr double kBlock35Scale = 0.17, kBlock17Scale = 0.10, kBlock8Scale = 0.20;
// The cascade's suppression thresholds: within a pyramid level, across levels, after the second
// stage, after the third (over the smaller box).
constexpr double kNmsLevel = 0.5, kNmsStage1 = 0.7, kNmsStage2 = 0.7, kNmsStage3 = 0.7;
// Caps how many crops go through a network at once, which bounds memory: 600 boxes run as 256, 256
// and 88.
constexpr std::int64_t kCropBatch = 256;

// Up to 4 cores are used in full, beyond that half but at least 4: 6 cores give 4 threads, 16 give
// 8. The setting is process-wide, hence once. An unknown core count is reported as 0 and becomes
// 1.
void set_threads_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    at::set_num_threads(static_cast<int>(cores <= 4 ? cores : std::max(4u, cores / 2)));
  });
}

Tensor tensor_of(const StoredTensor& stored) {
  // from_blob only borrows the memory, so the clone is what lets the state dict be freed after
  // loading.
  return torch::from_blob(const_cast<float*>(stored.values.data()), stored.shape, torch::kFloat)
      .clone();
}

// Looks tensors up by name and names the network when one is absent. It refers to the dict without
// copying it, so it serves only inside the constructors.
class Weights {
 public:
  explicit Weights(const StateDict& dict, const char* net) : dict_(dict), net_(net) {}
  Tensor operator()(const std::string& name) const {
    const auto it = dict_.find(name);
    if (it == dict_.end()) throw ValueError(std::string("the ") + net_ + " network lacks " + name);
    return tensor_of(it->second);
  }

 private:
  const StateDict& dict_;
  const char* net_;
};

struct Conv {
  Tensor weight, bias;
  std::vector<std::int64_t> stride{1, 1}, padding{0, 0};
  Tensor operator()(const Tensor& x) const {
    return torch::conv2d(x, weight, bias, stride, padding);
  }
};

// A convolution without bias followed by batch norm, folded into one convolution with bias.
Conv basic(const Weights& w, const std::string& name, std::int64_t stride = 1,
           std::vector<std::int64_t> padding = {0, 0}) {
  const Tensor gamma = w(name + ".bn.weight"), beta = w(name + ".bn.bias");
  const Tensor mean = w(name + ".bn.running_mean"), var = w(name + ".bn.running_var");
  // Batch norm computes gamma * (y - mean) / sqrt(var + eps) + beta. With this factor that equals
  // y * factor + (beta - mean * factor), which one convolution with a bias can do.
  const Tensor factor = gamma / torch::sqrt(var + kBnEps);
  Conv c;
  // The view gives one factor per output channel, the first dimension of the weight.
  c.weight = (w(name + ".conv.weight") * factor.view({-1, 1, 1, 1})).contiguous();
  c.bias = beta - mean * factor;
  c.stride = {stride, stride};
  c.padding = std::move(padding);
  return c;
}

// Several 1 x 1 convolutions of one input as one, split again by `sizes`.
struct Parallel {
  Conv conv;
  std::vector<std::int64_t> sizes;
  std::vector<Tensor> operator()(const Tensor& x) const {
    // Working in place is fine because the convolution has just made this tensor and nothing else
    // refers to it.
    const Tensor y = (conv(x)).relu_();
    return y.split_with_sizes(sizes, 1);
  }
};

// Only weights and biases are joined; stride and padding stay at the defaults, so this suits only
// 1 x 1 convolutions with stride 1 and no padding. Three of 32 outputs become one of 96, with
// sizes 32, 32, 32.
Parallel parallel(const std::vector<Conv>& convs) {
  Parallel p;
  std::vector<Tensor> weights, biases;
  for (const Conv& c : convs) {
    weights.push_back(c.weight);
    biases.push_back(c.bias);
    p.sizes.push_back(c.weight.size(0));
  }
  p.conv.weight = torch::cat(weights, 0).contiguous();
  p.conv.bias = torch::cat(biases, 0);
  return p;
}

Tensor relu(const Conv& c, const Tensor& x) { return (c(x)).relu_(); }

// The closing 1 x 1 convolution of a residual block with the block's scale folded in.
Conv scaled_up(const Weights& w, const std::string& name, double scale) {
  // scale * (W x + b) equals (scale * W) x + scale * b, so both the weight and the bias must be
  // scaled.
  Conv c;
  c.weight = (w(name + ".weight") * scale).contiguous();
  c.bias = w(name + ".bias") * scale;
  return c;
}

struct Block35 {
  Parallel heads;  // branch0, branch1.0, branch2.0
  Conv b1, b2a, b2b, up;
  Tensor operator()(const Tensor& x) const {
    // One pass computes the first layer of all three branches; h follows the order in which the
    // heads were given to parallel.
    const std::vector<Tensor> h = heads(x);
    const Tensor x1 = relu(b1, h[1]);
    const Tensor x2 = relu(b2b, relu(b2a, h[2]));
    // The join order must match the channels conv2d's weights expect. add_ writes into the fresh
    // output of up, so the block's input x is not altered.
    return (up(torch::cat({h[0], x1, x2}, 1)).add_(x)).relu_();
  }
};

struct Block17 {
  Parallel heads;  // branch0, branch1.0
  Conv b1a, b1b, up;
  Tensor operator()(const Tensor& x) const {
    const std::vector<Tensor> h = heads(x);
    const Tensor x1 = relu(b1b, relu(b1a, h[1]));
    return (up(torch::cat({h[0], x1}, 1)).add_(x)).relu_();
  }
};

struct Block8 {
  Parallel heads;
  Conv b1a, b1b, up;
  // False only for the final block, whose sum keeps its negative values.
  bool activate = true;
  Tensor operator()(const Tensor& x) const {
    const std::vector<Tensor> h = heads(x);
    const Tensor x1 = relu(b1b, relu(b1a, h[1]));
    Tensor y = up(torch::cat({h[0], x1}, 1)).add_(x);
    return activate ? (y).relu_() : y;
  }
};

class Embedder {
 public:
  Embedder(const StateDict& dict, const EmbedderShape& shape) {
    const Weights w(dict, "embedder");
    // Strides and paddings are not part of a weight file, so they are fixed here and must match
    // the network the weights were trained for.
    stem_ = {basic(w, "conv2d_1a", 2), basic(w, "conv2d_2a"), basic(w, "conv2d_2b", 1, {1, 1})};
    stem2_ = {basic(w, "conv2d_3b"), basic(w, "conv2d_4a"), basic(w, "conv2d_4b", 2)};
    for (int i = 0; i < shape.block35; ++i) {
      const std::string p = "repeat_1." + std::to_string(i) + ".";
      Block35 b;
      b.heads = parallel({basic(w, p + "branch0"), basic(w, p + "branch1.0"), basic(w, p + "branch2.0")});
      b.b1 = basic(w, p + "branch1.1", 1, {1, 1});
      b.b2a = basic(w, p + "branch2.1", 1, {1, 1});
      b.b2b = basic(w, p + "branch2.2", 1, {1, 1});
      b.up = scaled_up(w, p + "conv2d", kBlock35Scale);
      block35_.push_back(std::move(b));
    }
    m6_b0_ = basic(w, "mixed_6a.branch0", 2);
    m6_b1_ = {basic(w, "mixed_6a.branch1.0"), basic(w, "mixed_6a.branch1.1", 1, {1, 1}),
              basic(w, "mixed_6a.branch1.2", 2)};
    for (int i = 0; i < shape.block17; ++i) {
      const std::string p = "repeat_2." + std::to_string(i) + ".";
      Block17 b;
      b.heads = parallel({basic(w, p + "branch0"), basic(w, p + "branch1.0")});
      // Padding 3 along the long side of the 1 x 7 kernel, then of the 7 x 1 one, keeps the map's
      // size, which the residual sum needs.
      b.b1a = basic(w, p + "branch1.1", 1, {0, 3});
      b.b1b = basic(w, p + "branch1.2", 1, {3, 0});
      b.up = scaled_up(w, p + "conv2d", kBlock17Scale);
      block17_.push_back(std::move(b));
    }
    m7_heads_ = parallel({basic(w, "mixed_7a.branch0.0"), basic(w, "mixed_7a.branch1.0"),
                          basic(w, "mixed_7a.branch2.0")});
    m7_b0_ = basic(w, "mixed_7a.branch0.1", 2);
    m7_b1_ = basic(w, "mixed_7a.branch1.1", 2);
    m7_b2a_ = basic(w, "mixed_7a.branch2.1", 1, {1, 1});
    m7_b2b_ = basic(w, "mixed_7a.branch2.2", 2);
    // Shared by the repeated blocks and the final one, which differ in scale and activation but
    // not in layers.
    const auto make8 = [&](const std::string& p, double scale, bool activate) {
      Block8 b;
      b.heads = parallel({basic(w, p + "branch0"), basic(w, p + "branch1.0")});
      b.b1a = basic(w, p + "branch1.1", 1, {0, 1});
      b.b1b = basic(w, p + "branch1.2", 1, {1, 0});
      b.up = scaled_up(w, p + "conv2d", scale);
      b.activate = activate;
      return b;
    };
    for (int i = 0; i < shape.block8; ++i) {
      block8_.push_back(make8("repeat_3." + std::to_string(i) + ".", kBlock8Scale, true));
    }
    // Must stay last in the list, because the forward pass runs the blocks in this order.
    block8_.push_back(make8("block8.", 1.0, false));
    const Tensor gamma = w("last_bn.weight"), beta = w("last_bn.bias");
    const Tensor mean = w("last_bn.running_mean"), var = w("last_bn.running_var");
    const Tensor factor = gamma / torch::sqrt(var + kBnEps);
    // The batch norm after the linear layer is folded the same way, one factor per output row. The
    // result is transposed because addmm multiplies the inputs, one per row, from the left.
    last_weight_ = (w("last_linear.weight") * factor.view({-1, 1})).t().contiguous();
    last_bias_ = beta - mean * factor;
  }

  // For 160-pixel crops the maps shrink to 79, 77, 77 and, after pooling, 38; the second stem
  // leaves 17, the first reduction 8 and the second 3.
  Tensor operator()(Tensor x) const {
    for (const Conv& c : stem_) x = relu(c, x);
    x = torch::max_pool2d(x, {3, 3}, {2, 2});
    for (const Conv& c : stem2_) x = relu(c, x);
    for (const Block35& b : block35_) x = b(x);
    {
      const Tensor b0 = relu(m6_b0_, x);
      Tensor b1 = x;
      for (const Conv& c : m6_b1_) b1 = relu(c, b1);
      // The join order, two branches and then the pooled input, fixes which channels the following
      // blocks' weights meet.
      x = torch::cat({b0, b1, torch::max_pool2d(x, {3, 3}, {2, 2})}, 1);
    }
    for (const Block17& b : block17_) x = b(x);
    {
      const std::vector<Tensor> h = m7_heads_(x);
      const Tensor b0 = relu(m7_b0_, h[0]);
      const Tensor b1 = relu(m7_b1_, h[1]);
      const Tensor b2 = relu(m7_b2b_, relu(m7_b2a_, h[2]));
      x = torch::cat({b0, b1, b2, torch::max_pool2d(x, {3, 3}, {2, 2})}, 1);
    }
    for (const Block8& b : block8_) x = b(x);
    // Averaging over the remaining cells leaves 1792 values per image, whatever the map's size.
    x = torch::adaptive_avg_pool2d(x, {1, 1}).flatten(1);
    x = torch::addmm(last_bias_, x, last_weight_);
    // Each row gets length 1, so the dot product of two descriptors is their cosine similarity.
    return F::normalize(x, F::NormalizeFuncOptions().p(2).dim(1));
  }

 private:
  std::vector<Conv> stem_, stem2_;
  std::vector<Block35> block35_;
  Conv m6_b0_;
  std::vector<Conv> m6_b1_;
  std::vector<Block17> block17_;
  Parallel m7_heads_;
  Conv m7_b0_, m7_b1_, m7_b2a_, m7_b2b_;
  std::vector<Block8> block8_;
  Tensor last_weight_, last_bias_;
};

// A convolution and its PReLU, with one learned slope per output channel for the negative values.
struct ConvPrelu {
  Conv conv;
  Tensor slope;
  Tensor operator()(const Tensor& x) const { return torch::prelu(conv(x), slope); }
};

ConvPrelu conv_prelu(const Weights& w, const std::string& conv, const std::string& prelu) {
  return {Conv{w(conv + ".weight"), w(conv + ".bias")}, w(prelu + ".weight")};
}

Tensor pool(const Tensor& x, std::int64_t kernel) {
  // Rounding up is required by the dense layers. A 24-pixel crop goes 22, 11, 9, 4, 3 and gives 3
  // x 3 x 64 = 576 values; rounding down would end at 2 x 2 and not fit dense4.
  return torch::max_pool2d(x, {kernel, kernel}, {2, 2}, {0, 0}, {1, 1}, /*ceil_mode=*/true);
}

// Computes x * W^T + bias in one call, with the weight transposed once at load.
struct Dense {
  Tensor weight_t, bias;
  Tensor operator()(const Tensor& x) const { return torch::addmm(bias, x, weight_t); }
};

Dense dense(const Weights& w, const std::string& name) {
  return {w(name + ".weight").t().contiguous(), w(name + ".bias")};
}

// The weights of the later stages' dense layers were trained on feature maps flattened in
// (width, height, channel) order.
Tensor flatten_transposed(const Tensor& x) { return x.permute({0, 3, 2, 1}).flatten(1); }

// Has no dense layer, so it accepts images of differing sizes and answers with a map, one cell per
// window position.
class PNet {
 public:
  explicit PNet(const StateDict& dict) {
    const Weights w(dict, "pnet");
    c1_ = conv_prelu(w, "conv1", "prelu1");
    c2_ = conv_prelu(w, "conv2", "prelu2");
    c3_ = conv_prelu(w, "conv3", "prelu3");
    // Both heads as one 1 x 1 convolution: probabilities' two rows, then the four offsets.
    heads_ = {torch::cat({w("conv4_1.weight"), w("conv4_2.weight")}, 0).contiguous(),
              torch::cat({w("conv4_1.bias"), w("conv4_2.bias")}, 0)};
  }
  // (offsets N x 4 x h x w, probabilities N x 2 x h x w)
  std::pair<Tensor, Tensor> operator()(const Tensor& x) const {
    // The joined heads give six channels: 0 and 1 are the class scores, 2 to 5 the box offsets.
    const Tensor y = heads_(c3_(c2_(pool(c1_(x), 2))));
    // The softmax must see the two class channels alone; over all six the offsets would distort
    // the probabilities.
    return {y.narrow(1, 2, 4), torch::softmax(y.narrow(1, 0, 2), 1)};
  }

 private:
  ConvPrelu c1_, c2_, c3_;
  Conv heads_;
};

class RNet {
 public:
  explicit RNet(const StateDict& dict) {
    const Weights w(dict, "rnet");
    c1_ = conv_prelu(w, "conv1", "prelu1");
    c2_ = conv_prelu(w, "conv2", "prelu2");
    c3_ = conv_prelu(w, "conv3", "prelu3");
    d4_ = dense(w, "dense4");
    p4_ = w("prelu4.weight");
    prob_ = dense(w, "dense5_1");
    offsets_ = dense(w, "dense5_2");
  }
  std::pair<Tensor, Tensor> operator()(const Tensor& x) const {
    Tensor y = c3_(pool(c2_(pool(c1_(x), 3)), 3));
    // Here the slopes apply per feature of the dense layer, 128 of them, not per map channel.
    y = torch::prelu(d4_(flatten_transposed(y)), p4_);
    return {offsets_(y), torch::softmax(prob_(y), 1)};
  }

 private:
  ConvPrelu c1_, c2_, c3_;
  Dense d4_, prob_, offsets_;
  Tensor p4_;
};

class ONet {
 public:
  explicit ONet(const StateDict& dict) {
    const Weights w(dict, "onet");
    c1_ = conv_prelu(w, "conv1", "prelu1");
    c2_ = conv_prelu(w, "conv2", "prelu2");
    c3_ = conv_prelu(w, "conv3", "prelu3");
    c4_ = conv_prelu(w, "conv4", "prelu4");
    d5_ = dense(w, "dense5");
    p5_ = w("prelu5.weight");
    prob_ = dense(w, "dense6_1");
    offsets_ = dense(w, "dense6_2");
    landmarks_ = dense(w, "dense6_3");
  }
  std::tuple<Tensor, Tensor, Tensor> operator()(const Tensor& x) const {
    // A 48-pixel crop shrinks 46, 23, 21, 10, 8, 4, 3, which gives the 3 x 3 x 128 = 1152 values
    // that dense5 reads.
    Tensor y = c4_(pool(c3_(pool(c2_(pool(c1_(x), 3)), 3)), 2));
    y = torch::prelu(d5_(flatten_transposed(y)), p5_);
    return {offsets_(y), torch::softmax(prob_(y), 1), landmarks_(y)};
  }

 private:
  ConvPrelu c1_, c2_, c3_, c4_;
  Dense d5_, prob_, offsets_, landmarks_;
  Tensor p5_;
};

// (v − 127.5) / 128, the cascade's input scaling.
Tensor standardise(const Tensor& x) { return (x - 127.5) * 0.0078125; }

// The image at a few scales: the image itself and the pyramid's levels (not yet standardised).
struct Scaled {
  // Kept per axis because level sizes are rounded up to whole pixels, so the two ratios can differ
  // slightly.
  double x = 1, y = 1;  // level pixels per image pixel
  Tensor image;         // 3 x h x w floats; for the image itself h x w x 3 bytes
  bool bytes = false;
};

// The source pixels one output pixel averages along an axis, with their shares of its area.
struct Span {
  std::int64_t first = 0;
  std::vector<float> weights;
};

// Going from 5 pixels to 2 gives a step of 2.5: the first output takes pixels 0, 1, 2 with shares
// 0.4, 0.4, 0.2 and the second pixels 2, 3, 4 with 0.2, 0.4, 0.4.
std::vector<Span> area_spans(std::int64_t in, std::int64_t out) {
  std::vector<Span> spans(static_cast<std::size_t>(out));
  const double step = static_cast<double>(in) / out;
  for (std::int64_t o = 0; o < out; ++o) {
    // The end is limited to the input length, so rounding in the product cannot reach past the
    // last pixel.
    const double start = o * step, end = std::min<double>((o + 1) * step, in);
    Span& s = spans[static_cast<std::size_t>(o)];
    s.first = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(start)), in - 1);
    // A span ending exactly on a pixel border leaves out the pixel that starts there; taking at
    // least s.first keeps the list from being empty.
    const auto last = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(end)) - 1, s.first);
    double total = 0;
    for (std::int64_t j = s.first; j <= last; ++j) {
      const double w = std::max(0.0, std::min<double>(end, j + 1) - std::max<double>(start, j));
      s.weights.push_back(static_cast<float>(w));
      total += w;
    }
    // If no pixel has a positive share, the first one takes all of it, which avoids a division by
    // zero.
    if (total <= 0) {
      s.weights.assign(s.weights.size(), 0.0f);
      s.weights[0] = 1.0f;
      total = 1;
    }
    for (float& w : s.weights) w = static_cast<float>(w / total);
  }
  return spans;
}

// The RGB bytes averaged over areas into a 1 x 3 x height x width float image, reading each
// source row once (rows in parallel).
Tensor area_resized(const RgbImage& rgb, std::int64_t height, std::int64_t width) {
  const std::vector<Span> rows = area_spans(rgb.height, height);
  const std::vector<Span> cols = area_spans(rgb.width, width);
  // Left uninitialised, since the loops below write each value once.
  Tensor out = torch::empty({1, 3, height, width});
  float* dst = out.data_ptr<float>();
  const std::int64_t plane = height * width, src_w = rgb.width;
  const std::uint8_t* src = rgb.pixels.data();
  // Each chunk has its own accumulator and writes only its own output rows, so the threads need no
  // lock.
  at::parallel_for(0, height, 8, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> acc(static_cast<std::size_t>(src_w) * 3);
    for (std::int64_t oy = begin; oy < end; ++oy) {
      const Span& r = rows[static_cast<std::size_t>(oy)];
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (std::size_t k = 0; k < r.weights.size(); ++k) {
        const std::uint8_t* line = src + static_cast<std::size_t>(r.first + static_cast<std::int64_t>(k)) * src_w * 3;
        const float w = r.weights[k];
        // Rows are averaged first over the full width; the column spans then read this one line
        // instead of the source pixels again.
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * line[i];
      }
      for (std::int64_t ox = 0; ox < width; ++ox) {
        const Span& c = cols[static_cast<std::size_t>(ox)];
        float v[3] = {0, 0, 0};
        for (std::size_t k = 0; k < c.weights.size(); ++k) {
          const float* px = acc.data() + static_cast<std::size_t>(c.first + static_cast<std::int64_t>(k)) * 3;
          v[0] += c.weights[k] * px[0];
          v[1] += c.weights[k] * px[1];
          v[2] += c.weights[k] * px[2];
        }
        // Turns interleaved RGB into three separate planes, the layout the networks take.
        for (int ch = 0; ch < 3; ++ch) dst[ch * plane + oy * width + ox] = v[ch];
      }
    }
  });
  return out;
}

// `source` (1 x 3 x h x w) resized to height x width: averaged over areas when it shrinks,
// bilinear when it grows.
Tensor resized(const Tensor& source, std::int64_t height, std::int64_t width) {
  // Averaging is chosen only when neither side grows; if one does, both axes use bilinear.
  if (height <= source.size(2) && width <= source.size(3)) {
    return torch::adaptive_avg_pool2d(source, {height, width});
  }
  return F::interpolate(source, F::InterpolateFuncOptions()
                                    .size(std::vector<std::int64_t>{height, width})
                                    .mode(torch::kBilinear)
                                    .align_corners(false));
}

// The region (corners inclusive, in image pixels; zeros outside the image) resized to size x size,
// read from the smallest scale of the image that still holds size pixels across it, so a large box
// costs no more than a small one.
Tensor crop_resized(const std::vector<Scaled>& scales, const CropRegion& r, std::int64_t size) {
  const double side = std::max(r.width(), r.height());
  const Scaled* from = &scales.front();
  for (const Scaled& s : scales) {
    // The last entry that qualifies wins. For a 200-pixel box, a 24-pixel crop and levels 0.25,
    // 0.177, 0.126, 0.089, level 0.126 still holds 25 pixels and is taken. If none qualifies, the
    // full image is enlarged.
    if (side * std::min(s.x, s.y) >= static_cast<double>(size)) from = &s;
  }
  // The image itself is stored rows first and the levels channels first, so the size sits in
  // different dimensions.
  const std::int64_t height = from->image.size(from->bytes ? 0 : 1);
  const std::int64_t width = from->image.size(from->bytes ? 1 : 2);
  // The region in the chosen scale's pixels, as a half-open span.
  const double x1 = r.x1 * from->x, x2 = (r.x2 + 1.0) * from->x;
  // The + 1 turns the inclusive last pixel into an exclusive end: rows 10 to 19 become the span 10
  // to 20.
  const double y1 = r.y1 * from->y, y2 = (r.y2 + 1.0) * from->y;
  const auto clamp = [](double v, std::int64_t hi) {
    // Limiting the double before the cast keeps far-off boxes within the integer range.
    return static_cast<std::int64_t>(std::clamp(v, 0.0, static_cast<double>(hi)));
  };
  const std::int64_t ix1 = clamp(std::floor(x1), width), ix2 = clamp(std::ceil(x2), width);
  const std::int64_t iy1 = clamp(std::floor(y1), height), iy2 = clamp(std::ceil(y2), height);
  Tensor out = torch::zeros({1, 3, size, size});
  // A box wholly outside the image yields a black crop, so each requested crop still has its row
  // in the batch.
  if (ix2 <= ix1 || iy2 <= iy1) return out;
  // Where the part inside the image lands in the crop.
  const double sx = size / (x2 - x1), sy = size / (y2 - y1);
  // A region from -10 to 37 at scale 1 and size 24 has sx = 0.5: the image part starts at column 5
  // and ends at 24, and columns 0 to 4 stay zero.
  const std::int64_t tx1 = std::clamp<std::int64_t>(std::llround((ix1 - x1) * sx), 0, size);
  const std::int64_t tx2 = std::clamp<std::int64_t>(std::llround((ix2 - x1) * sx), 0, size);
  const std::int64_t ty1 = std::clamp<std::int64_t>(std::llround((iy1 - y1) * sy), 0, size);
  const std::int64_t ty2 = std::clamp<std::int64_t>(std::llround((iy2 - y1) * sy), 0, size);
  if (tx2 <= tx1 || ty2 <= ty1) return out;
  // Only the cut-out part is converted from bytes to floats, not the whole image.
  const Tensor inside =
      from->bytes ? from->image.narrow(0, iy1, iy2 - iy1)
                        .narrow(1, ix1, ix2 - ix1)
                        .permute({2, 0, 1})
                        .to(torch::kFloat)
                        .unsqueeze(0)
                  : from->image.narrow(1, iy1, iy2 - iy1).narrow(2, ix1, ix2 - ix1).unsqueeze(0);
  // The narrowed views share out's memory, so the copy fills the crop itself.
  out.narrow(2, ty1, ty2 - ty1).narrow(3, tx1, tx2 - tx1).copy_(resized(inside, ty2 - ty1, tx2 - tx1));
  return out;
}

// The boxes' crops (those with a region of at least one pixel), with their indices.
std::pair<Tensor, std::vector<std::size_t>> crops_of(const std::vector<Scaled>& scales,
                                                     const std::vector<CandidateBox>& boxes,
                                                     std::int64_t size) {
  std::vector<Tensor> crops;
  std::vector<std::size_t> used;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const CropRegion r = crop_region(boxes[i]);
    if (r.width() < 1 || r.height() < 1) continue;
    crops.push_back(crop_resized(scales, r, size));
    // Row k of the batch belongs to box used[k]; skipping empty regions makes the two numberings
    // differ.
    used.push_back(i);
  }
  // The tensor is undefined here, so a caller must look at the index list before running a
  // network.
  if (crops.empty()) return {Tensor(), used};
  return {standardise(torch::cat(crops, 0)).contiguous(at::MemoryFormat::ChannelsLast), used};
}

std::vector<CandidateBox> pick(const std::vector<CandidateBox>& boxes,
                               const std::vector<std::size_t>& kept) {
  std::vector<CandidateBox> out;
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(boxes[i]);
  return out;
}

// The candidates whose probability passes, with their new scores and offsets.
std::vector<CandidateBox> rescored(const std::vector<CandidateBox>& boxes,
                                   const std::vector<std::size_t>& used, const Tensor& offsets,
                                   const Tensor& probabilities, double threshold) {
  // These two keep the memory alive that the raw pointers below read.
  const Tensor off = offsets.contiguous(), prob = probabilities.contiguous();
  const float* o = off.data_ptr<float>();
  const float* p = prob.data_ptr<float>();
  std::vector<CandidateBox> out;
  for (std::size_t k = 0; k < used.size(); ++k) {
    // Each row holds two probabilities, and the second is the face.
    const double face = p[k * 2 + 1];
    // Strictly above the threshold, unlike the first stage, which also takes an equal value; NaN
    // fails both.
    if (!(face > threshold)) continue;
    // The corners stay those of the crop the network saw, because the new offsets are relative to
    // them.
    CandidateBox b = boxes[used[k]];
    b.score = face;
    for (std::size_t j = 0; j < 4; ++j) b.offsets[j] = o[k * 4 + j];
    out.push_back(b);
  }
  return out;
}

std::vector<std::vector<float>> rows_of(const Tensor& t) {
  const Tensor rows = t.contiguous().view({t.size(0), -1});
  std::vector<std::vector<float>> out;
  const float* data = rows.data_ptr<float>();
  for (std::int64_t i = 0; i < rows.size(0); ++i, data += rows.size(1)) {
    out.emplace_back(data, data + rows.size(1));
  }
  return out;
}

std::vector<float> flat(const Tensor& t) {
  const Tensor c = t.contiguous();
  return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

class TorchFaceEngine final : public FaceEngineModel {
 public:
  explicit TorchFaceEngine(const FaceWeights& weights)
      : pnet_(weights.pnet), rnet_(weights.rnet), onet_(weights.onet),
        embedder_(weights.embedder, weights.shape) {}

  std::vector<DetectedBox> detect(const RgbImage& rgb, const DetectorSettings& settings) override {
    // from_blob and area_resized read the buffer without bounds checks, so its length must be
    // proved first.
    if (rgb.width <= 0 || rgb.height <= 0 ||
        rgb.pixels.size() != static_cast<std::size_t>(rgb.width) * rgb.height * 3) {
      throw ValueError("the image's pixels do not match its size");
    }
    torch::InferenceMode guard;
    // Borrows the caller's pixels, which is enough as no tensor outlives this call.
    const Tensor image = torch::from_blob(const_cast<std::uint8_t*>(rgb.pixels.data()),
                                          {rgb.height, rgb.width, 3}, torch::kUInt8);

    // First stage over the pyramid. Each level averages the areas it covers; the first is taken from the image and the later,
    // smaller ones from the first, which holds all they need at a fraction of the reading.
    std::vector<CandidateBox> boxes;
    std::vector<Scaled> scales = {{1.0, 1.0, image, true}};
    for (double scale : pyramid_scales(rgb.width, rgb.height, settings.min_face_size, settings.factor)) {
      // Rounded up so that no level loses a partial row: 481 pixels at 0.25 give 121.
      const auto hs = static_cast<std::int64_t>(std::ceil(rgb.height * scale));
      const auto ws = static_cast<std::int64_t>(std::ceil(rgb.width * scale));
      // The list starts with the image alone, so a size of 1 marks the first level; scales[1] is
      // that level from then on.
      const Tensor scaled = scales.size() == 1 ? area_resized(rgb, hs, ws)
                                               : resized(scales[1].image.unsqueeze(0), hs, ws);
      scales.push_back({static_cast<double>(ws) / rgb.width, static_cast<double>(hs) / rgb.height,
                        scaled[0], false});
      // Channels last: the runtime's convolutions run several times faster on it.
      const Tensor level = standardise(scaled).contiguous(at::MemoryFormat::ChannelsLast);
      const auto [offsets, probabilities] = pnet_(level);
      // The batch holds one image; channel 1 is the face plane. Both tensors are made contiguous
      // because boxes_from_maps reads plain arrays.
      const Tensor face = probabilities[0][1].contiguous();
      const Tensor off = offsets[0].contiguous();
      std::vector<CandidateBox> found =
          boxes_from_maps(face.data_ptr<float>(), off.data_ptr<float>(),
                          static_cast<int>(face.size(0)), static_cast<int>(face.size(1)), scale,
                          settings.thresholds[0]);
      // Suppressing within the level first keeps the list for the pass across levels short, as the
      // cost of comparing pairs grows quickly.
      for (std::size_t i : non_maximum_suppression(found, kNmsLevel, Overlap::union_)) {
        boxes.push_back(found[i]);
      }
    }
    // Suppression compares the raw windows; the offsets are applied only to the survivors.
    boxes = pick(boxes, non_maximum_suppression(boxes, kNmsStage1, Overlap::union_));
    // Squaring comes last, so that resizing to a square crop does not stretch the face.
    for (CandidateBox& b : boxes) b = squared(calibrate(b));

    // Second stage.
    boxes = refine(scales, boxes, 24, settings.thresholds[1], [this](const Tensor& crops) {
      return rnet_(crops);
    });
    boxes = pick(boxes, non_maximum_suppression(boxes, kNmsStage2, Overlap::union_));
    // Uses the offsets the second network just wrote, which replaced those of the first.
    for (CandidateBox& b : boxes) b = squared(regress(b));

    // Third stage.
    boxes = refine(scales, boxes, 48, settings.thresholds[2], [this](const Tensor& crops) {
      const auto [offsets, probabilities, landmarks] = onet_(crops);
      // The landmarks are dropped here; run still returns them.
      return std::make_pair(offsets, probabilities);
    });
    // In this stage the corners are corrected before suppression, so the final boxes are what is
    // compared. They are not squared again.
    for (CandidateBox& b : boxes) b = regress(b);
    // Measuring over the smaller box removes one nested in another: 50 x 50 inside 100 x 100
    // overlaps 0.25 by union but 1.0 here.
    boxes = pick(boxes, non_maximum_suppression(boxes, kNmsStage3, Overlap::minimum));

    std::vector<DetectedBox> out;
    for (const CandidateBox& b : boxes) out.push_back({b.x1, b.y1, b.x2, b.y2, b.score});
    order_largest_first(out);
    return out;
  }

  std::vector<std::vector<float>> embed(const std::vector<std::vector<float>>& crops) override {
    // 3 x 160 x 160 = 76,800 values, channel by channel. They reach the network as given, so
    // scaling is up to the caller.
    const std::size_t size = 3ull * kFaceCropSize * kFaceCropSize;
    for (const auto& crop : crops) {
      if (crop.size() != size) throw ValueError("a face crop is not 3 x 160 x 160 values");
    }
    if (crops.empty()) return {};
    torch::InferenceMode guard;
    Tensor batch = torch::empty(
        {static_cast<std::int64_t>(crops.size()), 3, kFaceCropSize, kFaceCropSize});
    float* into = batch.data_ptr<float>();
    // The copy returns the position after the last value, where the next crop begins.
    for (const auto& crop : crops) into = std::copy(crop.begin(), crop.end(), into);
    return rows_of(embedder_(batch.contiguous(at::MemoryFormat::ChannelsLast)));
  }

  std::vector<std::vector<float>> run(FaceNet net, const std::vector<float>& input,
                                      const std::vector<std::int64_t>& shape) override {
    std::int64_t count = 1;
    for (std::int64_t d : shape) count *= d;
    // The product must equal the input's length, since from_blob takes the shape on trust. This
    // also rules out shapes without exactly four dimensions.
    if (shape.size() != 4 || shape[1] != 3 || count != static_cast<std::int64_t>(input.size())) {
      throw ValueError("a network input must be batch x 3 x height x width values");
    }
    torch::InferenceMode guard;
    const Tensor x = torch::from_blob(const_cast<float*>(input.data()), shape, torch::kFloat)
                         .contiguous(at::MemoryFormat::ChannelsLast);
    switch (net) {
      case FaceNet::pnet: {
        const auto [o, p] = pnet_(x);
        // Offsets come before probabilities, each flattened in batch, channel, height, width
        // order.
        return {flat(o), flat(p)};
      }
      case FaceNet::rnet: {
        const auto [o, p] = rnet_(x);
        return {flat(o), flat(p)};
      }
      case FaceNet::onet: {
        const auto [o, p, l] = onet_(x);
        return {flat(o), flat(p), flat(l)};
      }
      case FaceNet::embedder: return {flat(embedder_(x))};
    }
    return {};
  }

 private:
  template <typename Stage>
  std::vector<CandidateBox> refine(const std::vector<Scaled>& scales, const std::vector<CandidateBox>& boxes,
                                   std::int64_t size, double threshold, Stage&& stage) const {
    std::vector<CandidateBox> out;
    // Works through the boxes in slices and appends the survivors, so their order is kept.
    for (std::size_t start = 0; start < boxes.size(); start += kCropBatch) {
      const std::vector<CandidateBox> part(
          boxes.begin() + static_cast<std::ptrdiff_t>(start),
          boxes.begin() + static_cast<std::ptrdiff_t>(
                              std::min(boxes.size(), start + static_cast<std::size_t>(kCropBatch))));
      const auto [crops, used] = crops_of(scales, part, size);
      if (used.empty()) continue;
      const auto [offsets, probabilities] = stage(crops);
      // The indices in used count within this slice, so part must be passed here and not the full
      // list.
      for (CandidateBox& b : rescored(part, used, offsets, probabilities, threshold)) {
        out.push_back(b);
      }
    }
    return out;
  }

  PNet pnet_;
  RNet rnet_;
  ONet onet_;
  Embedder embedder_;
};

StateDict random_weights(FaceNet net, const EmbedderShape& shape, std::uint64_t seed) {
  // One generator serves the whole network, so the values depend on the seed and on the order of
  // the parameters.
  auto generator = at::detail::createCPUGenerator(seed);
  StateDict out;
  for (const FaceParameter& p : face_net_parameters(net, shape)) {
    if (p.counter) continue;
    Tensor t;
    // Ones for scale and variance with zeros for mean and bias leave the batch norms close to
    // identity. The ending also matches last_bn.weight.
    const bool norm_scale = p.name.ends_with("bn.weight") || p.name.ends_with("running_var");
    if (norm_scale) {
      t = torch::ones(p.shape);
    } else if (p.name.ends_with("running_mean") || p.name.ends_with(".bias")) {
      t = torch::zeros(p.shape);
    } else if (p.name.starts_with("prelu")) {
      t = torch::full(p.shape, 0.25);
    } else {
      // A convolution of shape 10 x 3 x 3 x 3 has fan-in 27, so its values get a deviation of
      // sqrt(2 / 27) = 0.27, which keeps signals from fading or growing through ReLU layers.
      std::int64_t fan_in = 1;
      for (std::size_t d = 1; d < p.shape.size(); ++d) fan_in *= p.shape[d];
      t = torch::randn(p.shape, generator) * std::sqrt(2.0 / static_cast<double>(fan_in));
    }
    const Tensor c = t.contiguous();
    out[p.name] = {"float32", p.shape, std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel())};
  }
  return out;
}

}  // namespace

std::unique_ptr<FaceEngineModel> FaceEngineModel::load(const FaceWeights& weights) {
  set_threads_once();
  // Folding the weights is tensor arithmetic too; without the guard it could be recorded for
  // gradients.
  torch::NoGradGuard no_grad;
  return std::make_unique<TorchFaceEngine>(weights);
}

std::unique_ptr<FaceEngineModel> FaceEngineModel::with_random_weights(const EmbedderShape& shape,
                                                                      std::uint64_t seed) {
  FaceWeights weights;
  weights.shape = shape;
  // The seeds differ by one per network, so no two start from the same random sequence, and a
  // given seed and shape repeat the same engine.
  weights.pnet = random_weights(FaceNet::pnet, shape, seed);
  weights.rnet = random_weights(FaceNet::rnet, shape, seed + 1);
  weights.onet = random_weights(FaceNet::onet, shape, seed + 2);
  weights.embedder = random_weights(FaceNet::embedder, shape, seed + 3);
  return load(weights);
}

// Wraps, converts and sums a tiny tensor, so a runtime that loads but cannot compute shows up here
// as an exception and not during the first detection.
void face_runtime_probe() {
  std::uint8_t zeros[4] = {0, 0, 0, 0};
  const Tensor t = torch::from_blob(zeros, {2, 2}, torch::kUInt8).to(torch::kFloat);
  if (t.sum().item<float>() != 0.0f) throw RuntimeError("a tensor of zeros does not sum to zero");
}

}  // namespace lumatrove::vision
