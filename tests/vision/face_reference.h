// Random weights for the face networks, and a plain double-precision computation of each network
// straight from its state dict, loop by loop, with nothing folded or fused.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lumatrove/vision/face_nets.h"

namespace lumatrove::vision::face_reference {

// Every parameter random (batch-norm scales and variances positive, around 1), so a misplaced
// scale, bias or layout shows.
inline StateDict random_face_weights(FaceNet net, const EmbedderShape& shape, unsigned seed) {
  // The draws follow the order in which face_net_parameters lists the parameters, so one seed, net
  // and shape give the same weights on each run, while a change in that order changes every value
  // after it.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  StateDict out;
  for (const FaceParameter& p : face_net_parameters(net, shape)) {
    StoredTensor t{"float32", p.shape, {}};
    std::int64_t count = 1;
    for (std::int64_t d : p.shape) count *= d;
    // The product of all dimensions but the first, which is the number of inputs feeding one
    // output. A kernel of shape 32 x 3 x 3 x 3 gives 27, and a one-dimensional tensor keeps 1.
    std::int64_t fan_in = 1;
    for (std::size_t d = 1; d < p.shape.size(); ++d) fan_in *= p.shape[d];
    const std::string& n = p.name;
    for (std::int64_t i = 0; i < count; ++i) {
      // One number is drawn for every element, even for a counter that ignores it, so the kind of
      // a parameter does not shift the random sequence of those after it.
      const float r = normal(rng);
      float v;
      if (p.counter) {
        v = 7;
      } else if (n.ends_with("running_var")) {
        // The absolute value keeps the variance at 0.5 or more, so the square root taken in the
        // batch norm stays real and well away from zero.
        v = 0.5f + std::abs(r) * 0.5f;
      } else if (n.ends_with("bn.weight")) {
        // This test also catches last_bn.weight, because only the end of the name is compared. It
        // has to stand before the final branch, which would otherwise centre the scales on 0.
        v = 1.0f + 0.2f * r;
      } else if (n.find("prelu") != std::string::npos) {
        v = 0.25f + 0.1f * r;
      } else if (n.ends_with(".bias") || n.ends_with("running_mean")) {
        v = 0.1f * r;
      } else {
        // Scaling by the square root of 2 / fan_in keeps the spread of activations roughly level
        // from layer to layer, so deep networks neither blow up nor fade to zero. A fan-in of 8
        // gives a factor of 0.5.
        v = r * static_cast<float>(std::sqrt(2.0 / static_cast<double>(fan_in)));
      }
      t.values.push_back(v);
    }
    // Only the type label changes here; the value 7 is still held as a float in the values vector.
    if (p.counter) t.dtype = "int64";
    out[n] = std::move(t);
  }
  return out;
}

// A batch of channel-major feature maps.
struct Maps {
  int n = 0, c = 0, h = 0, w = 0;
  std::vector<double> v;
  // Row-major index with x running fastest. For c=3, h=4, w=5, at(1, 2, 3, 4) is ((1*3+2)*4+3)*5+4
  // = 119, the last of the 120 values of two images. The cast comes first so that the whole
  // product is computed in size_t rather than int. Bounds are not checked.
  double& at(int i, int ch, int y, int x) {
    return v[((static_cast<std::size_t>(i) * c + ch) * h + y) * w + x];
  }
  double at(int i, int ch, int y, int x) const {
    return v[((static_cast<std::size_t>(i) * c + ch) * h + y) * w + x];
  }
};

// The values must already be in n, c, h, w order and number n*c*h*w, since the sizes are taken as
// given.
inline Maps maps_of(const std::vector<float>& values, int n, int c, int h, int w) {
  return {n, c, h, w, std::vector<double>(values.begin(), values.end())};
}

class FaceReference {
 public:
  // Only a reference is kept, so the state dict must outlive this object and a temporary must not
  // be passed.
  explicit FaceReference(const StateDict& weights) : w_(weights) {}

  const std::vector<float>& p(const std::string& name) const { return w_.at(name).values; }

  Maps conv(const Maps& x, const std::string& name, int sy, int sx, int py, int px,
            bool bias = true) const {
    const StoredTensor& k = w_.at(name + ".weight");
    const int out_c = static_cast<int>(k.shape[0]), kh = static_cast<int>(k.shape[2]),
              kw = static_cast<int>(k.shape[3]);
    // Integer division drops a last window that does not fit whole: a side of 160 with kernel 3,
    // stride 2 and no padding gives 157/2+1 = 79.
    Maps y{x.n, out_c, (x.h + 2 * py - kh) / sy + 1, (x.w + 2 * px - kw) / sx + 1, {}};
    y.v.assign(static_cast<std::size_t>(y.n) * y.c * y.h * y.w, 0.0);
    for (int i = 0; i < x.n; ++i)
      for (int o = 0; o < out_c; ++o)
        for (int yy = 0; yy < y.h; ++yy)
          for (int xx = 0; xx < y.w; ++xx) {
            // The sum starts from the output channel's bias. Without one the name is never looked
            // up, so layers that have no bias entry can share this code.
            double acc = bias ? p(name + ".bias")[static_cast<std::size_t>(o)] : 0.0;
            for (int ch = 0; ch < x.c; ++ch)
              for (int a = 0; a < kh; ++a)
                for (int b = 0; b < kw; ++b) {
                  const int iy = yy * sy - py + a, ix = xx * sx - px + b;
                  // Cells outside the map are skipped, which equals padding with zeros.
                  if (iy < 0 || ix < 0 || iy >= x.h || ix >= x.w) continue;
                  // The kernel is stored as out x in x height x width and is not flipped. Its
                  // second dimension is taken to be x.c, so the input must have the channel count
                  // the kernel was made for.
                  acc += k.values[((static_cast<std::size_t>(o) * x.c + ch) * kh + a) * kw + b] *
                         x.at(i, ch, iy, ix);
                }
            y.at(i, o, yy, xx) = acc;
          }
    return y;
  }

  // The map is taken by value and changed in place, leaving the caller's copy alone. There is one
  // slope per channel: with a slope of 0.25, -2 becomes -0.5 and positive values pass unchanged.
  Maps prelu(Maps x, const std::string& name) const {
    const std::vector<float>& a = p(name + ".weight");
    for (int i = 0; i < x.n; ++i)
      for (int ch = 0; ch < x.c; ++ch)
        for (int yy = 0; yy < x.h; ++yy)
          for (int xx = 0; xx < x.w; ++xx) {
            double& v = x.at(i, ch, yy, xx);
            if (v < 0) v *= a[static_cast<std::size_t>(ch)];
          }
    return x;
  }

  // Max pooling with the last window allowed to hang over the edge when `ceil` is set.
  static Maps max_pool(const Maps& x, int k, int s, bool ceil) {
    const auto out_size = [&](int n) {
      // For n=10, k=3, s=2, rounding down gives 4 windows and rounding up gives 5, the last one
      // starting at 8 and covering only cells 8 and 9.
      int o = ceil ? static_cast<int>(std::ceil((n - k) / static_cast<double>(s))) + 1 : (n - k) / s + 1;
      // A window that would start past the edge holds no cell at all and is dropped: n=5, k=1, s=3
      // first gives 3 windows, but the third would start at 6. This can happen only when the
      // stride exceeds the window.
      if (ceil && (o - 1) * s >= n) --o;
      return o;
    };
    Maps y{x.n, x.c, out_size(x.h), out_size(x.w), {}};
    y.v.assign(static_cast<std::size_t>(y.n) * y.c * y.h * y.w, 0.0);
    for (int i = 0; i < x.n; ++i)
      for (int ch = 0; ch < x.c; ++ch)
        for (int yy = 0; yy < y.h; ++yy)
          for (int xx = 0; xx < y.w; ++xx) {
            // Starting from minus infinity rather than 0 lets a window of negative values keep its
            // true maximum.
            double m = -std::numeric_limits<double>::infinity();
            for (int a = 0; a < k; ++a)
              for (int b = 0; b < k; ++b) {
                const int iy = yy * s + a, ix = xx * s + b;
                if (iy < x.h && ix < x.w) m = std::max(m, x.at(i, ch, iy, ix));
              }
            y.at(i, ch, yy, xx) = m;
          }
    return y;
  }

  // rows x in -> rows x out
  std::vector<std::vector<double>> dense(const std::vector<std::vector<double>>& x,
                                         const std::string& name, bool bias = true) const {
    const StoredTensor& k = w_.at(name + ".weight");
    const auto out = static_cast<std::size_t>(k.shape[0]), in = static_cast<std::size_t>(k.shape[1]);
    std::vector<std::vector<double>> y;
    for (const auto& row : x) {
      std::vector<double> r(out);
      for (std::size_t o = 0; o < out; ++o) {
        double acc = bias ? p(name + ".bias")[o] : 0.0;
        // Weights are stored one output row after another, so each row of x must hold as many
        // values as the weight's second dimension.
        for (std::size_t j = 0; j < in; ++j) acc += k.values[o * in + j] * row[j];
        r[o] = acc;
      }
      y.push_back(std::move(r));
    }
    return y;
  }

  static std::vector<double> softmax(const std::vector<double>& v) {
    // Subtracting the maximum leaves the ratios unchanged and keeps exp from overflowing: {1000,
    // 1000} becomes two times exp(0), hence 0.5 each. The input must not be empty.
    const double m = *std::max_element(v.begin(), v.end());
    std::vector<double> e;
    double total = 0;
    for (double x : v) total += e.emplace_back(std::exp(x - m));
    for (double& x : e) x /= total;
    return e;
  }

  // Flattened in (width, height, channel) order, as the later stages' dense layers expect.
  static std::vector<std::vector<double>> flatten_whc(const Maps& x) {
    std::vector<std::vector<double>> out;
    for (int i = 0; i < x.n; ++i) {
      std::vector<double> row;
      // A value lands at (x*h + y)*c + ch. With h=3 and c=64, the first channel of x=1, y=0 goes
      // to position 192. Another loop order would pair the dense weights with the wrong cells.
      for (int xx = 0; xx < x.w; ++xx)
        for (int yy = 0; yy < x.h; ++yy)
          for (int ch = 0; ch < x.c; ++ch) row.push_back(x.at(i, ch, yy, xx));
      out.push_back(std::move(row));
    }
    return out;
  }

  std::vector<std::vector<double>> prelu_rows(std::vector<std::vector<double>> x,
                                              const std::string& name) const {
    const std::vector<float>& a = p(name + ".weight");
    for (auto& row : x)
      for (std::size_t j = 0; j < row.size(); ++j)
        if (row[j] < 0) row[j] *= a[j];
    return x;
  }

  // conv (no bias) -> batch norm (eps 0.001) -> ReLU
  Maps basic(const Maps& x, const std::string& name, int sy = 1, int sx = 1, int py = 0,
             int px = 0) const {
    // The normalisation below uses the stored running statistics, not those of the batch, so the
    // result for one image does not depend on the others beside it.
    Maps y = conv(x, name + ".conv", sy, sx, py, px, false);
    const auto& g = p(name + ".bn.weight");
    const auto& b = p(name + ".bn.bias");
    const auto& m = p(name + ".bn.running_mean");
    const auto& var = p(name + ".bn.running_var");
    for (int i = 0; i < y.n; ++i)
      for (int ch = 0; ch < y.c; ++ch)
        for (int yy = 0; yy < y.h; ++yy)
          for (int xx = 0; xx < y.w; ++xx) {
            const auto c = static_cast<std::size_t>(ch);
            double& v = y.at(i, ch, yy, xx);
            v = (v - m[c]) / std::sqrt(var[c] + 1e-3) * g[c] + b[c];
            v = std::max(v, 0.0);
          }
    return y;
  }

  static Maps concat(const std::vector<Maps>& parts) {
    // Batch and spatial sizes come from the first part, so the list must not be empty and all
    // parts must agree in them; only channel counts may differ.
    Maps y{parts[0].n, 0, parts[0].h, parts[0].w, {}};
    for (const Maps& m : parts) y.c += m.c;
    y.v.assign(static_cast<std::size_t>(y.n) * y.c * y.h * y.w, 0.0);
    for (int i = 0; i < y.n; ++i) {
      int base = 0;
      for (const Maps& m : parts) {
        for (int ch = 0; ch < m.c; ++ch)
          for (int yy = 0; yy < y.h; ++yy)
            for (int xx = 0; xx < y.w; ++xx) y.at(i, base + ch, yy, xx) = m.at(i, ch, yy, xx);
        // With parts of 32 and 64 channels, channel 5 of the second part lands at 37. The order of
        // the parts decides which weights of the next convolution read them.
        base += m.c;
      }
    }
    return y;
  }

  // x + scale * conv(branches), then ReLU unless told not to.
  Maps residual(const Maps& x, const Maps& branches, const std::string& name, double scale,
                bool activate) const {
    Maps up = conv(branches, name, 1, 1, 0, 0);
    for (std::size_t j = 0; j < up.v.size(); ++j) {
      // Values are added by flat position, so the convolution must bring the branches back to
      // exactly the shape of x. With x=1, a branch value of -10 and scale 0.17 the sum is -0.7,
      // which ReLU turns into 0.
      up.v[j] = x.v[j] + scale * up.v[j];
      if (activate) up.v[j] = std::max(up.v[j], 0.0);
    }
    return up;
  }

  // P-Net: {offsets N x 4 x h x w, probabilities N x 2 x h x w}
  std::vector<std::vector<double>> pnet(const Maps& x) const {
    // There is no dense layer, so the input may have different sizes and each output cell judges
    // one window of it. With 3 x 3 kernels, a side of 12 goes to 10, pools to 5, then shrinks to 3
    // and 1.
    Maps y = prelu(conv(x, "conv1", 1, 1, 0, 0), "prelu1");
    y = max_pool(y, 2, 2, true);
    y = prelu(conv(y, "conv2", 1, 1, 0, 0), "prelu2");
    y = prelu(conv(y, "conv3", 1, 1, 0, 0), "prelu3");
    const Maps logits = conv(y, "conv4_1", 1, 1, 0, 0);
    const Maps offsets = conv(y, "conv4_2", 1, 1, 0, 0);
    Maps probabilities = logits;
    for (int i = 0; i < y.n; ++i)
      for (int yy = 0; yy < y.h; ++yy)
        for (int xx = 0; xx < y.w; ++xx) {
          // The softmax runs across the two channels of one cell, which do not lie next to each
          // other in storage.
          const auto s = softmax({logits.at(i, 0, yy, xx), logits.at(i, 1, yy, xx)});
          probabilities.at(i, 0, yy, xx) = s[0];
          probabilities.at(i, 1, yy, xx) = s[1];
        }
    return {offsets.v, probabilities.v};
  }

  // R-Net: {offsets N x 4, probabilities N x 2}
  std::vector<std::vector<double>> rnet(const Maps& x) const {
    Maps y = max_pool(prelu(conv(x, "conv1", 1, 1, 0, 0), "prelu1"), 3, 2, true);
    y = max_pool(prelu(conv(y, "conv2", 1, 1, 0, 0), "prelu2"), 3, 2, true);
    y = prelu(conv(y, "conv3", 1, 1, 0, 0), "prelu3");
    const auto h = prelu_rows(dense(flatten_whc(y), "dense4"), "prelu4");
    // Offsets come first although their layer has the higher number, matching the order pnet
    // returns. The softmax is applied per row before flattening, because afterwards the row
    // borders are gone.
    return {flat(dense(h, "dense5_2")), flat(softmax_rows(dense(h, "dense5_1")))};
  }

  // O-Net: {offsets N x 4, probabilities N x 2, landmarks N x 10}
  std::vector<std::vector<double>> onet(const Maps& x) const {
    Maps y = max_pool(prelu(conv(x, "conv1", 1, 1, 0, 0), "prelu1"), 3, 2, true);
    y = max_pool(prelu(conv(y, "conv2", 1, 1, 0, 0), "prelu2"), 3, 2, true);
    y = max_pool(prelu(conv(y, "conv3", 1, 1, 0, 0), "prelu3"), 2, 2, true);
    y = prelu(conv(y, "conv4", 1, 1, 0, 0), "prelu4");
    const auto h = prelu_rows(dense(flatten_whc(y), "dense5"), "prelu5");
    return {flat(dense(h, "dense6_2")), flat(softmax_rows(dense(h, "dense6_1"))),
            flat(dense(h, "dense6_3"))};
  }

  // Inception-ResNet-v1: N x 512, unit rows.
  std::vector<double> embedder(const Maps& input, const EmbedderShape& shape) const {
    Maps x = basic(input, "conv2d_1a", 2, 2);
    x = basic(x, "conv2d_2a");
    x = basic(x, "conv2d_2b", 1, 1, 1, 1);
    // Pooling here rounds down, unlike in the detection networks: a side of 8 gives 3 cells, where
    // rounding up would give 4.
    x = max_pool(x, 3, 2, false);
    x = basic(x, "conv2d_3b");
    x = basic(x, "conv2d_4a");
    x = basic(x, "conv2d_4b", 2, 2);
    for (int i = 0; i < shape.block35; ++i) {
      const std::string b = "repeat_1." + std::to_string(i) + ".";
      const Maps b0 = basic(x, b + "branch0");
      const Maps b1 = basic(basic(x, b + "branch1.0"), b + "branch1.1", 1, 1, 1, 1);
      const Maps b2 = basic(basic(basic(x, b + "branch2.0"), b + "branch2.1", 1, 1, 1, 1),
                            b + "branch2.2", 1, 1, 1, 1);
      x = residual(x, concat({b0, b1, b2}), b + "conv2d", 0.17, true);
    }
    {
      const Maps b0 = basic(x, "mixed_6a.branch0", 2, 2);
      const Maps b1 = basic(basic(basic(x, "mixed_6a.branch1.0"), "mixed_6a.branch1.1", 1, 1, 1, 1),
                            "mixed_6a.branch1.2", 2, 2);
      // The right-hand side is finished before x is replaced, so the pooling branch still reads
      // the same input as the other two. All three must shrink it to equal sides.
      x = concat({b0, b1, max_pool(x, 3, 2, false)});
    }
    for (int i = 0; i < shape.block17; ++i) {
      const std::string b = "repeat_2." + std::to_string(i) + ".";
      const Maps b0 = basic(x, b + "branch0");
      // Padding 3 on one axis at a time suits a 1 x 7 kernel followed by a 7 x 1 one: w + 6 - 7 +
      // 1 = w, so the sides stay as they were and the branches can be joined.
      const Maps b1 = basic(basic(basic(x, b + "branch1.0"), b + "branch1.1", 1, 1, 0, 3),
                            b + "branch1.2", 1, 1, 3, 0);
      x = residual(x, concat({b0, b1}), b + "conv2d", 0.10, true);
    }
    {
      const Maps b0 = basic(basic(x, "mixed_7a.branch0.0"), "mixed_7a.branch0.1", 2, 2);
      const Maps b1 = basic(basic(x, "mixed_7a.branch1.0"), "mixed_7a.branch1.1", 2, 2);
      const Maps b2 = basic(basic(basic(x, "mixed_7a.branch2.0"), "mixed_7a.branch2.1", 1, 1, 1, 1),
                            "mixed_7a.branch2.2", 2, 2);
      x = concat({b0, b1, b2, max_pool(x, 3, 2, false)});
    }
    const auto block8 = [&](const Maps& in, const std::string& b, double scale, bool activate) {
      const Maps b0 = basic(in, b + "branch0");
      const Maps b1 = basic(basic(basic(in, b + "branch1.0"), b + "branch1.1", 1, 1, 0, 1),
                            b + "branch1.2", 1, 1, 1, 0);
      return residual(in, concat({b0, b1}), b + "conv2d", scale, activate);
    };
    for (int i = 0; i < shape.block8; ++i) x = block8(x, "repeat_3." + std::to_string(i) + ".", 0.20, true);
    // The last block adds its branches at full scale and skips ReLU, so the averaged features may
    // be negative.
    x = block8(x, "block8.", 1.0, false);
    std::vector<std::vector<double>> pooled;
    for (int i = 0; i < x.n; ++i) {
      std::vector<double> row;
      for (int ch = 0; ch < x.c; ++ch) {
        double s = 0;
        for (int yy = 0; yy < x.h; ++yy)
          for (int xx = 0; xx < x.w; ++xx) s += x.at(i, ch, yy, xx);
        row.push_back(s / (x.h * x.w));
      }
      pooled.push_back(std::move(row));
    }
    auto out = dense(pooled, "last_linear", false);
    const auto& g = p("last_bn.weight");
    const auto& b = p("last_bn.bias");
    const auto& m = p("last_bn.running_mean");
    const auto& var = p("last_bn.running_var");
    for (auto& row : out) {
      double norm = 0;
      for (std::size_t j = 0; j < row.size(); ++j) {
        row[j] = (row[j] - m[j]) / std::sqrt(var[j] + 1e-3) * g[j] + b[j];
        // The sum takes the value after batch norm, so the division below gives length 1: {3, 4}
        // becomes {0.6, 0.8}.
        norm += row[j] * row[j];
      }
      for (double& v : row) v /= std::sqrt(norm);
    }
    return flat(out);
  }

 private:
  static std::vector<double> flat(const std::vector<std::vector<double>>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
  }
  static std::vector<std::vector<double>> softmax_rows(std::vector<std::vector<double>> rows) {
    for (auto& r : rows) r = softmax(r);
    return rows;
  }

  const StateDict& w_;
};

}  // namespace lumatrove::vision::face_reference
