// The face networks run by the tensor-runtime module against a plain double-precision computation
// of the same networks from the same state dicts (written to files in both saved forms, read and
// checked as the engine does): the cascade's three stages at their own sizes and a short
// Inception-ResNet-v1 with every kind of block; then the whole cascade on an image.
#include "lumatrove/vision/face_networks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "lumatrove/vision/dependencies.h"
#include "lumatrove/vision/state_dict.h"
#include "tests/support/temp_dir.h"
#include "tests/vision/face_reference.h"

namespace lumatrove::vision {
namespace {

using face_reference::FaceReference;
using face_reference::Maps;

const EmbedderShape kTiny{1, 1, 1};

std::vector<float> random_input(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> out(count);
  for (float& v : out) v = uniform(rng);
  return out;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 1e-6;
  for (double v : want) scale = std::max(scale, std::abs(v));
  double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  EXPECT_LE(worst, 2e-4 * scale) << what << ": largest difference " << worst << " of " << scale;
}

struct Fixture {
  std::array<StateDict, 4> dicts;
  FaceWeights weights;
  std::unique_ptr<FaceNetworks> networks;  // null without the tensor runtime
};

// Writes the four weight files (the embedder with a classifier head, which must be ignored, and
// one stage in the older single-stream form) and loads them as the engine does; once for the
// suite.
const Fixture& shared() {
  static const Fixture* fixture = [] {
    auto* f = new Fixture;
    lumatrove::testing::TempDir dir;
    const std::array<FaceNet, 4> nets = {FaceNet::pnet, FaceNet::rnet, FaceNet::onet, FaceNet::embedder};
    std::array<fs::path, 4> files;
    for (std::size_t i = 0; i < 4; ++i) {
      f->dicts[i] = face_reference::random_face_weights(nets[i], kTiny, 100 + static_cast<unsigned>(i));
      StateDict saved = f->dicts[i];
      if (nets[i] == FaceNet::embedder) {
        saved["logits.weight"] = {"float32", {3, 512}, std::vector<float>(3 * 512, 0.5f)};
        saved["logits.bias"] = {"float32", {3}, {1, 2, 3}};
      }
      files[i] = dir / (std::string(face_net_label(nets[i])) + ".pt");
      write_state_dict(files[i], saved,
                       nets[i] == FaceNet::onet ? StateDictFormat::legacy : StateDictFormat::zip);
    }
    f->weights = read_face_weights(files, kTiny);
    try {
      f->networks = FaceNetworks::load(f->weights);
    } catch (const VisionDependencyMissing&) {
    }
    return f;
  }();
  return *fixture;
}

TEST(FaceNetworks, EachNetworkMatchesThePlainComputation) {
  const Fixture& f = shared();
  if (!f.networks) GTEST_SKIP() << "built without the tensor runtime";
  const struct {
    FaceNet net;
    int n, h, w;
  } cases[] = {
      {FaceNet::pnet, 2, 14, 17},  // not square: a swapped axis shows
      {FaceNet::rnet, 3, 24, 24},
      {FaceNet::onet, 2, 48, 48},
      {FaceNet::embedder, 1, 80, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(face_net_label(c.net));
    const std::vector<float> input =
        random_input(static_cast<std::size_t>(c.n) * 3 * c.h * c.w, 7);
    const std::vector<std::vector<float>> got = f.networks->run(c.net, input, {c.n, 3, c.h, c.w});
    const Maps x = face_reference::maps_of(input, c.n, 3, c.h, c.w);
    std::vector<std::vector<double>> want;
    switch (c.net) {
      case FaceNet::pnet: want = FaceReference(f.dicts[0]).pnet(x); break;
      case FaceNet::rnet: want = FaceReference(f.dicts[1]).rnet(x); break;
      case FaceNet::onet: want = FaceReference(f.dicts[2]).onet(x); break;
      case FaceNet::embedder: want = {FaceReference(f.dicts[3]).embedder(x, kTiny)}; break;
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      expect_close(got[i], want[i], "output " + std::to_string(i));
    }
  }
}

TEST(FaceNetworks, EmbedsCropsAsUnitDescriptors) {
  const Fixture& f = shared();
  if (!f.networks) GTEST_SKIP() << "built without the tensor runtime";
  std::vector<std::vector<float>> crops(2, random_input(3 * 160 * 160, 1));
  crops[1] = random_input(3 * 160 * 160, 2);
  const auto descriptors = f.networks->embed(crops);
  ASSERT_EQ(descriptors.size(), 2u);
  for (const auto& d : descriptors) {
    ASSERT_EQ(d.size(), 512u);
    double norm = 0;
    for (float v : d) norm += static_cast<double>(v) * v;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
  }
  EXPECT_NE(descriptors[0], descriptors[1]);
  EXPECT_THROW(f.networks->embed({std::vector<float>(10)}), ValueError);
}

// Stages that call every window a face and move no box: the cascade's boxes then come straight
// from its pyramid, suppression and squaring.
TEST(FaceNetworks, CascadeKeepsFacesOfAtLeastTheMinimumSize) {
  const auto certain = [](const std::string& logits, const std::string& offsets, std::int64_t in,
                          bool conv) {
    StateDict d;
    const std::vector<std::int64_t> w2 = conv ? std::vector<std::int64_t>{2, in, 1, 1}
                                              : std::vector<std::int64_t>{2, in};
    const std::vector<std::int64_t> w4 = conv ? std::vector<std::int64_t>{4, in, 1, 1}
                                              : std::vector<std::int64_t>{4, in};
    d[logits + ".weight"] = {"float32", w2, std::vector<float>(static_cast<std::size_t>(2 * in), 0.0f)};
    d[logits + ".bias"] = {"float32", {2}, {-30.0f, 30.0f}};
    d[offsets + ".weight"] = {"float32", w4, std::vector<float>(static_cast<std::size_t>(4 * in), 0.0f)};
    d[offsets + ".bias"] = {"float32", {4}, {0, 0, 0, 0}};
    return d;
  };
  if (!shared().networks) GTEST_SKIP() << "built without the tensor runtime";
  FaceWeights weights = shared().weights;
  for (const auto& [name, tensor] : certain("conv4_1", "conv4_2", 32, true)) weights.pnet[name] = tensor;
  for (const auto& [name, tensor] : certain("dense5_1", "dense5_2", 128, false)) weights.rnet[name] = tensor;
  for (const auto& [name, tensor] : certain("dense6_1", "dense6_2", 256, false)) weights.onet[name] = tensor;
  const std::unique_ptr<FaceNetworks> networks = FaceNetworks::load(weights);
  RgbImage image{160, 100, std::vector<std::uint8_t>(160 * 100 * 3)};
  std::mt19937 rng(5);
  for (auto& v : image.pixels) v = static_cast<std::uint8_t>(rng() & 0xff);
  DetectorSettings settings;
  const std::vector<DetectedBox> boxes = networks->detect(image, settings);
  ASSERT_FALSE(boxes.empty());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const DetectedBox& b = boxes[i];
    EXPECT_GT(b.probability, 0.99);
    EXPECT_GE(b.x2 - b.x1, 44.0);
    EXPECT_NEAR(b.x2 - b.x1, b.y2 - b.y1, 1e-6);  // squared
    if (i > 0) {
      EXPECT_LE((b.x2 - b.x1) * (b.y2 - b.y1), (boxes[i - 1].x2 - boxes[i - 1].x1) * (boxes[i - 1].y2 - boxes[i - 1].y1));
    }
  }
  // An image smaller than the smallest face has no pyramid level at all.
  const RgbImage small{40, 40, std::vector<std::uint8_t>(40 * 40 * 3, 128)};
  EXPECT_TRUE(networks->detect(small, settings).empty());
}

}  // namespace
}  // namespace lumatrove::vision
