// The model's fast inference path against a plain, loop-by-loop computation of the same CLIP
// towers on a small two-layer model: image and text features agree to 1e-5.
#include "lumatrove/vision/clip_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "lumatrove/vision/dependencies.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::vision {
namespace {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;  // rows of tokens

// The weights by name, as float values in row-major order.
struct Weights {
  // Holds copies of the values written to the weights file, so the reference works from the same
  // floats the model loads.
  std::map<std::string, std::vector<float>> values;
  // Goes through at(), so a misspelled name throws std::out_of_range instead of quietly yielding
  // an empty vector, and lookup works on a const Weights.
  const std::vector<float>& operator[](const std::string& name) const { return values.at(name); }
};

// Every parameter random, layer norms included, so a misplaced scale or bias shows.
std::vector<TensorToWrite> random_weights(const ClipConfig& config, Weights& weights) {
  // The seed is fixed, so a failure comes back with the same weights on the next run.
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 0.08f);
  std::vector<TensorToWrite> tensors;
  for (const auto& [name, shape] : clip_parameter_shapes(config)) {
    TensorToWrite tensor{name, shape, {}};
    std::int64_t count = 1;
    for (std::int64_t dim : shape) count *= dim;
    // Layer norm scales are drawn around 1 and everything else, layer norm biases included, around
    // 0. Scales near 0 would shrink the activations and could hide a difference between the two
    // computations.
    const bool scale = name.find("ln_") != std::string::npos && name.ends_with(".weight");
    for (std::int64_t i = 0; i < count; ++i) tensor.values.push_back(normal(rng) + (scale ? 1 : 0));
    // The copy for the reference has to come before the move below, which gives the values away.
    weights.values[name] = tensor.values;
    tensors.push_back(std::move(tensor));
  }
  return tensors;
}

// Computes one image or one token row at a time in double precision. Both entry points build a
// list of token vectors, add positions, run the shared tower() and project a single token to the
// embedding size. The weights are held by reference and must outlive the object.
class Reference {
 public:
  Reference(const ClipConfig& config, const Weights& weights) : c_(config), w_(weights) {}

  // Cuts the image into grid x grid patches that do not overlap, turns each into a token with the
  // convolution weights, and reads the result from the class token after the tower.
  Vec image(const PreparedImage& pixels) const {
    const int size = c_.image_size, patch = c_.patch_size, grid = c_.grid();
    const int width = c_.vision_width;
    const std::vector<float>& conv = w_["visual.conv1.weight"];  // width x 3 x patch x patch
    Mat x;
    // The class token must be row 0: the first row of the position table is added to it, and the
    // final projection reads x[0].
    x.push_back(Vec(w_["visual.class_embedding"].begin(), w_["visual.class_embedding"].end()));
    for (int gy = 0; gy < grid; ++gy) {
      for (int gx = 0; gx < grid; ++gx) {
        Vec token(width, 0.0);
        for (int o = 0; o < width; ++o) {
          for (int ch = 0; ch < 3; ++ch) {
            for (int ky = 0; ky < patch; ++ky) {
              for (int kx = 0; kx < patch; ++kx) {
                // Row-major index into the kernel. With a patch of 32, o = 1, ch = 2, ky = 0, kx =
                // 5 gives (1 * 3 + 2) * 32 * 32 + 5 = 5125.
                const std::size_t wi =
                    ((static_cast<std::size_t>(o) * 3 + ch) * patch + ky) * patch + kx;
                // Pixels are stored one whole channel after another. With size 224 and patch 32,
                // ch = 1, gy = 2, gx = 3, ky = 4, kx = 5 gives (224 + 64 + 4) * 224 + 96 + 5 =
                // 65509.
                const std::size_t pi =
                    (static_cast<std::size_t>(ch) * size + gy * patch + ky) * size + gx * patch +
                    kx;
                token[o] += conv[wi] * static_cast<double>(pixels[pi]);
              }
            }
          }
        }
        x.push_back(token);
      }
    }
    add_positions(x, "visual.positional_embedding");
    // This extra normalization before the blocks belongs to the image tower; text() goes straight
    // from positions to blocks.
    for (Vec& row : x) row = layer_norm(row, "visual.ln_pre");
    x = tower(x, "visual.", c_.vision_layers, c_.vision_heads, false);
    return project(layer_norm(x[0], "visual.ln_post"), "visual.proj", c_.embed_dim);
  }

  Vec text(const std::vector<std::int64_t>& ids) const {
    const int width = c_.text_width;
    Mat x;
    for (std::int64_t id : ids) {
      // Ids are not range-checked here, so each must be at least 0 and below the vocabulary size.
      const float* row = w_["token_embedding.weight"].data() + id * width;
      x.push_back(Vec(row, row + width));
    }
    add_positions(x, "positional_embedding");
    x = tower(x, "", c_.text_layers, c_.text_heads, true);
    // The text feature is read at the first occurrence of the highest id, which is why the end
    // token must be the largest id in the row. For 98, 5, 17, 42, 8, 99, 0, ... that is index 5.
    // Padding after it cannot matter, because the causal tower lets no token see later ones.
    const auto end = std::max_element(ids.begin(), ids.end()) - ids.begin();
    return project(layer_norm(x[end], "ln_final"), "text_projection", c_.embed_dim);
  }

 private:
  void add_positions(Mat& x, const std::string& name) const {
    const std::vector<float>& pos = w_[name];
    for (std::size_t t = 0; t < x.size(); ++t) {
      for (std::size_t i = 0; i < x[t].size(); ++i) x[t][i] += pos[t * x[t].size() + i];
    }
  }

  // Uses the population variance (divided by n), with the epsilon inside the square root. A row of
  // equal values therefore comes out as the bias alone instead of dividing by zero.
  Vec layer_norm(const Vec& x, const std::string& prefix) const {
    double mean = 0.0, var = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= static_cast<double>(x.size());
    const std::vector<float>& g = w_[prefix + ".weight"];
    const std::vector<float>& b = w_[prefix + ".bias"];
    Vec out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      out[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i];
    }
    return out;
  }

  // y = W x + b with W stored out x in.
  Vec linear(const Vec& x, const std::string& weight, const std::string& bias) const {
    // The output size is taken from the bias, so the same function serves the 3 x width attention
    // projection and the MLP layers.
    const std::vector<float>& w = w_[weight];
    const std::vector<float>& b = w_[bias];
    Vec y(b.size());
    for (std::size_t o = 0; o < y.size(); ++o) {
      double sum = b[o];
      for (std::size_t i = 0; i < x.size(); ++i) sum += w[o * x.size() + i] * x[i];
      y[o] = sum;
    }
    return y;
  }

  // x (1 x in) times the in x out matrix `name`.
  Vec project(const Vec& x, const std::string& name, int out) const {
    // The matrix is stored input-first, the transpose of the layout linear() expects, so the two
    // index formulas must not be swapped.
    const std::vector<float>& w = w_[name];
    Vec y(out, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
      for (int o = 0; o < out; ++o) y[o] += x[i] * w[i * out + o];
    }
    return y;
  }

  // Runs the pre-norm transformer blocks on its own copy of the tokens. It needs at least one
  // token and a width divisible by the number of heads.
  Mat tower(Mat x, const std::string& prefix, int layers, int heads, bool causal) const {
    const std::size_t n = x.size(), width = x[0].size(), head = width / heads;
    for (int l = 0; l < layers; ++l) {
      const std::string block = prefix + "transformer.resblocks." + std::to_string(l) + ".";
      Mat qkv;
      for (const Vec& row : x) {
        // Each result holds query, key and value one after another, each `width` long. With width
        // 64 and 4 heads, head 1 uses 16-31 for the query, 80-95 for the key and 144-159 for the
        // value.
        qkv.push_back(linear(layer_norm(row, block + "ln_1"), block + "attn.in_proj_weight",
                             block + "attn.in_proj_bias"));
      }
      Mat attended(n, Vec(width, 0.0));
      for (int h = 0; h < heads; ++h) {
        for (std::size_t t = 0; t < n; ++t) {
          // Leaving later tokens out of the softmax equals masking their scores with minus
          // infinity: token 0 attends to itself alone, token 2 to tokens 0 through 2.
          const std::size_t visible = causal ? t + 1 : n;
          Vec scores(visible);
          for (std::size_t s = 0; s < visible; ++s) {
            double dot = 0.0;
            for (std::size_t d = 0; d < head; ++d) {
              dot += qkv[t][h * head + d] * qkv[s][width + h * head + d];
            }
            scores[s] = dot / std::sqrt(static_cast<double>(head));
          }
          // Subtracting the largest score makes the largest exponent 0, so exp() cannot overflow;
          // the factor cancels in the division by total.
          const double top = *std::max_element(scores.begin(), scores.end());
          double total = 0.0;
          // Replaces each score by its exponential while summing, so the loop below reads weights
          // rather than raw scores.
          for (double& s : scores) total += (s = std::exp(s - top));
          for (std::size_t s = 0; s < visible; ++s) {
            for (std::size_t d = 0; d < head; ++d) {
              attended[t][h * head + d] += scores[s] / total * qkv[s][2 * width + h * head + d];
            }
          }
        }
      }
      for (std::size_t t = 0; t < n; ++t) {
        const Vec out =
            linear(attended[t], block + "attn.out_proj.weight", block + "attn.out_proj.bias");
        // The attention output must be added before the MLP step, whose layer norm reads the
        // updated x[t].
        for (std::size_t i = 0; i < width; ++i) x[t][i] += out[i];
        Vec h = linear(layer_norm(x[t], block + "ln_2"), block + "mlp.c_fc.weight",
                       block + "mlp.c_fc.bias");
        // The activation is v times sigmoid(1.702 v), a fast approximation of GELU; exact GELU
        // would give different features.
        for (double& v : h) v = v / (1.0 + std::exp(-1.702 * v));
        const Vec mlp = linear(h, block + "mlp.c_proj.weight", block + "mlp.c_proj.bias");
        for (std::size_t i = 0; i < width; ++i) x[t][i] += mlp[i];
      }
    }
    return x;
  }

  ClipConfig c_;
  const Weights& w_;
};

// Compares by absolute difference. The size assertion leaves just this helper, which is enough to
// keep the loop from reading past the shorter vector.
void expect_close(const std::vector<float>& actual, const Vec& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  double worst = 0.0, largest = 0.0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    worst = std::max(worst, std::abs(actual[i] - expected[i]));
    largest = std::max(largest, std::abs(expected[i]));
  }
  EXPECT_GT(largest, 0.1);  // features of a useful size, so the bound means something
  EXPECT_LE(worst, 1e-5);
}

TEST(ClipModelTest, FastPathMatchesAPlainComputationOfBothTowers) {
  ClipConfig config;
  // The sizes differ between the towers, so a mixed-up width or head count cannot pass unnoticed.
  // Both still give 16 values per head: 64 / 4 and 32 / 2.
  config.vision_width = 64;
  config.vision_layers = 2;
  config.vision_heads = 4;
  config.text_width = 32;
  config.text_layers = 2;
  config.text_heads = 2;
  config.vocab_size = 100;
  config.embed_dim = 24;
  Weights weights;
  testing::TempDir dir;
  write_safetensors(dir / "model.safetensors", random_weights(config, weights));
  std::unique_ptr<ClipModel> model;
  // A missing runtime is the one failure turned into a skip; another exception from loading still
  // fails the test.
  try {
    model = ClipModel::load(SafetensorsFile(dir / "model.safetensors"), config);
  } catch (const VisionDependencyMissing&) {
    GTEST_SKIP() << "built without the vision runtime";
  }
  const Reference reference(config, weights);

  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<PreparedImage> images(2, PreparedImage(3 * 224 * 224));
  for (PreparedImage& image : images) {
    for (float& v : image) v = normal(rng);
  }
  const auto image_rows = model->encode_images(images);
  ASSERT_EQ(image_rows.size(), 2u);
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    expect_close(image_rows[i], reference.image(images[i]));
  }

  // Rows of different lengths in one batch, one filling the whole context.
  const std::int64_t start = 98, end = 99;
  std::vector<std::vector<std::int64_t>> texts(3, std::vector<std::int64_t>(77, 0));
  texts[0][0] = start;
  texts[0][1] = end;
  texts[1] = {start, 5, 17, 42, 8, end};
  // The assignment above shrank the row to 6 ids, so it is padded back to the 77 the model takes.
  texts[1].resize(77, 0);
  // The filler ids stay within 0 to 89 (i = 13 gives 91 % 90 = 1), below both markers, so the
  // highest id sits at position 76.
  for (int i = 0; i < 77; ++i) texts[2][i] = i == 0 ? start : i == 76 ? end : (i * 7) % 90;
  const auto text_rows = model->encode_texts(texts);
  ASSERT_EQ(text_rows.size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text " + std::to_string(i));
    expect_close(text_rows[i], reference.text(texts[i]));
  }
  // A short row alone gives what it gave beside a full-length one.
  const auto alone = model->encode_texts({texts[1]});
  for (std::size_t i = 0; i < alone[0].size(); ++i) EXPECT_NEAR(alone[0][i], text_rows[1][i], 1e-6);
}

}  // namespace
}  // namespace lumatrove::vision
