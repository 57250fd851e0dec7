// Benchmark of the face engine's networks at full size with random weights on this machine's
// cores, at the detection plan of a 12-megapixel photo (4000 x 3000, detected as it is, smallest
// face 48 pixels): milliseconds per photo for detection (the whole cascade), for embedding (the
// descriptors of its faces), and for both through the engine (with the crops), against the aim of
// 250 ms per photo. Random weights call faces at random, so each stage's face score is first
// shifted until it passes about as many windows as a real photo does (a few in a thousand of the
// first stage's, one in twenty of the second's, a third of the third's), and the later stages
// are timed on a typical number of candidates besides. Medians after a warm-up; runs
// under OMP_WAIT_POLICY=PASSIVE (scripts/run-bench sets it unless set), as the model commands run.
// First, clustering 30,000 faces of 500 people (512-value unit descriptors) against the aim of
// 5 s: the batch clustering alone, then a whole face scan of 10,000 catalogued photos with three
// faces each through the face-scan manager, its store writes included. `face_bench clustering`
// runs only that part.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/timing.h"
#include "bench/large_catalog.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/faces/face_scan.h"
#include "lumatrove/faces/facenet_provider.h"
#include "lumatrove/models/embedding.h"
#include "lumatrove/vision/face_networks.h"

using namespace lumatrove;
using namespace lumatrove::vision;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr double kAimMs = 250.0;

using lumatrove::bench::median_ms;

StateDict random_weights(FaceNet net, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  StateDict out;
  for (const FaceParameter& p : face_net_parameters(net)) {
    if (p.counter) continue;
    StoredTensor t{"float32", p.shape, {}};
    std::int64_t count = 1, fan_in = 1;
    for (std::int64_t d : p.shape) count *= d;
    for (std::size_t d = 1; d < p.shape.size(); ++d) fan_in *= p.shape[d];
    const double he = std::sqrt(2.0 / static_cast<double>(fan_in));
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string& n = p.name;
      float v = 0.0f;
      if (n.ends_with("running_var") || n.ends_with("bn.weight")) v = 1.0f;
      else if (n.find("prelu") != std::string::npos) v = 0.25f;
      else if (n.ends_with(".bias") || n.ends_with("running_mean")) v = 0.0f;
      else v = static_cast<float>(normal(rng) * he);
      t.values.push_back(v);
    }
    out[p.name] = std::move(t);
  }
  return out;
}

// A photo-like image: smooth shapes of colour with some grain.
RgbImage photo(int width, int height) {
  RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> grain(-12, 12);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double v = 128 + 60 * std::sin(x * 0.004 * (c + 1) + y * 0.003) +
                         40 * std::cos(y * 0.011 - x * 0.002 * c);
        image.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(v + grain(rng), 0.0, 255.0));
      }
    }
  }
  return image;
}

// Standardised input of `n` square windows cut from the image, each of a random side between
// `size` and `largest` pixels sampled down to `size` (as the later stages see their boxes).
std::vector<float> windows(const RgbImage& image, int n, int size, std::mt19937& rng,
                           int largest = 0) {
  largest = std::max(largest, size);
  std::vector<float> out(static_cast<std::size_t>(n) * 3 * size * size);
  std::uniform_int_distribution<int> sides(size, largest);
  for (int i = 0; i < n; ++i) {
    const int side = sides(rng);
    std::uniform_int_distribution<int> xs(0, image.width - side), ys(0, image.height - side);
    const int x0 = xs(rng), y0 = ys(rng);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
          const int sx = x0 + x * side / size, sy = y0 + y * side / size;
          out[((static_cast<std::size_t>(i) * 3 + c) * size + y) * size + x] = static_cast<float>(
              (image.pixels[(static_cast<std::size_t>(sy) * image.width + sx) * 3 + c] - 127.5) / 128.0);
        }
  }
  return out;
}

// The shift of the face logit that lets `fraction` of `probabilities` (pairs, face second) pass
// `threshold`.
double logit_shift(const std::vector<float>& probabilities, double fraction, double threshold) {
  std::vector<double> logits;
  for (std::size_t i = 1; i < probabilities.size(); i += 2) {
    const double p = std::clamp(static_cast<double>(probabilities[i]), 1e-12, 1 - 1e-12);
    logits.push_back(std::log(p / (1 - p)));
  }
  std::sort(logits.begin(), logits.end());
  const double at = logits[static_cast<std::size_t>((1 - fraction) * (logits.size() - 1))];
  return std::log(threshold / (1 - threshold)) - at;
}

// The same for the first stage's maps (face probabilities in the second plane).
double map_shift(const std::vector<float>& maps, double fraction, double threshold) {
  const std::size_t plane = maps.size() / 2;
  std::vector<float> pairs;
  for (std::size_t i = 0; i < plane; ++i) {
    pairs.push_back(maps[i]);
    pairs.push_back(maps[plane + i]);
  }
  return logit_shift(pairs, fraction, threshold);
}

// Networks over prepared weights, as the engine takes them.
class BenchModels final : public faces::FaceModels {
 public:
  explicit BenchModels(FaceNetworks& networks) : networks_(networks) {}
  std::vector<DetectedBox> detect(const RgbImage& image, int min_face_size) override {
    DetectorSettings settings;
    settings.min_face_size = min_face_size;
    return networks_.detect(image, settings);
  }
  std::vector<std::vector<float>> embed(const std::vector<std::vector<float>>& crops) override {
    return networks_.embed(crops);
  }

 private:
  FaceNetworks& networks_;
};

}  // namespace

constexpr double kClusterAimS = 5.0;
constexpr int kClusterFaces = 30000;
constexpr int kClusterPeople = 500;

// Unit vectors near one of `people` random directions each (cosine to it about 0.8).
std::vector<std::vector<float>> person_faces(int count, int people, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto unit = [](std::vector<float> v) {
    double n = 0;
    for (float x : v) n += static_cast<double>(x) * x;
    const float inv = static_cast<float>(1.0 / std::sqrt(n));
    for (float& x : v) x *= inv;
    return v;
  };
  std::vector<std::vector<float>> centres;
  for (int p = 0; p < people; ++p) {
    std::vector<float> v(512);
    for (float& x : v) x = normal(rng);
    centres.push_back(unit(v));
  }
  std::uniform_int_distribution<int> who(0, people - 1);
  std::vector<std::vector<float>> out;
  for (int i = 0; i < count; ++i) {
    const auto& c = centres[static_cast<std::size_t>(who(rng))];
    std::vector<float> v(512);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = c[k] + 0.75f * normal(rng) / std::sqrt(512.0f);
    out.push_back(unit(v));
  }
  return out;
}

// Three faces per photo, in the order the photos are asked for.
class ListedFaces final : public people::FaceProvider {
 public:
  explicit ListedFaces(const std::vector<std::vector<float>>& faces) : faces_(faces) {}
  std::vector<people::FaceDetection> detect_faces(const fs::path&) override {
    std::vector<people::FaceDetection> out;
    for (int k = 0; k < 3 && next_ < faces_.size(); ++k, ++next_) {
      out.push_back({std::array<int, 4>{10, 10, 80, 80}, models::encode_embedding(faces_[next_]), 0.99});
    }
    return out;
  }
  std::string model_name() const override { return "bench/listed"; }
  int embedding_dimension() const override { return 512; }

 private:
  const std::vector<std::vector<float>>& faces_;
  std::size_t next_ = 0;
};

void clustering_bench() {
  std::mt19937 rng(7);
  const auto faces = person_faces(kClusterFaces, kClusterPeople, rng);
  std::vector<std::optional<std::vector<float>>> input(faces.begin(), faces.end());
  const auto start = Clock::now();
  const faces::ClusteringResult result = faces::assign_to_clusters(input, faces::kMatchThreshold);
  const double batch_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("clustering %d faces of %d people (batch): %6.2f s, %zu clusters (aim: under %.0f s; %.2fx the aim)\n",
              kClusterFaces, kClusterPeople, batch_s, result.n_clusters, kClusterAimS,
              batch_s / kClusterAimS);

  const fs::path folder = fs::temp_directory_path() / "lumatrove-face-cluster-bench";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path catalog = folder / "catalog.db";
  {
    db::Connection conn = db::open_db(catalog);
    db::apply_schema(conn);
    // Two in seven of the large catalog's files are photos: 35,000 files give 10,000.
    bench::build_large_catalog(conn, 35000);
  }
  auto provider = std::make_shared<ListedFaces>(faces);
  faces::FaceScanManager manager(catalog, folder / "faces.db", provider);
  const auto scan_start = Clock::now();
  if (!manager.start()) {
    std::printf("face scan: could not start: %s\n", manager.status().error.value_or("").c_str());
  } else {
    manager.join_for(std::chrono::minutes(30));
    const double scan_s = std::chrono::duration<double>(Clock::now() - scan_start).count();
    const auto status = manager.status();
    std::printf("face scan of %lld photos, %lld faces, store writes included: %6.2f s, %lld people (%s; %.2fx the aim)\n",
                static_cast<long long>(status.processed), static_cast<long long>(status.faces_found),
                scan_s, static_cast<long long>(status.clusters_touched), status.state.c_str(),
                scan_s / kClusterAimS);
  }
  fs::remove_all(folder);
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  clustering_bench();
  if (argc > 1 && std::string_view(argv[1]) == "clustering") return 0;
  std::mt19937 rng(42);
  FaceWeights weights;
  weights.pnet = random_weights(FaceNet::pnet, rng);
  weights.rnet = random_weights(FaceNet::rnet, rng);
  weights.onet = random_weights(FaceNet::onet, rng);
  weights.embedder = random_weights(FaceNet::embedder, rng);
  // Random regression heads would throw the boxes about; a trained detector nudges them.
  for (auto [dict, name] : {std::pair{&weights.pnet, "conv4_2.weight"}, std::pair{&weights.rnet, "dense5_2.weight"},
                            std::pair{&weights.onet, "dense6_2.weight"}}) {
    for (float& v : (*dict)[name].values) v *= 0.05f;
  }
  const RgbImage image = photo(4000, 3000);
  const DetectorSettings settings;

  // Calibrate each stage's pass rate on windows of the photo, from the first stage on.
  {
    auto probe = FaceNetworks::load(weights);
    // The first pyramid level: the photo averaged over 4 x 4 blocks.
    RgbImage level{1000, 750, std::vector<std::uint8_t>(1000 * 750 * 3)};
    for (int y = 0; y < 750; ++y)
      for (int x = 0; x < 1000; ++x)
        for (int c = 0; c < 3; ++c) {
          int sum = 0;
          for (int dy = 0; dy < 4; ++dy)
            for (int dx = 0; dx < 4; ++dx)
              sum += image.pixels[((static_cast<std::size_t>(y) * 4 + dy) * 4000 + x * 4 + dx) * 3 + c];
          level.pixels[(static_cast<std::size_t>(y) * 1000 + x) * 3 + c] = static_cast<std::uint8_t>(sum / 16);
        }
    std::vector<float> input = windows(level, 1, 740, rng);
    const auto maps = probe->run(FaceNet::pnet, input, {1, 3, 740, 740});
    weights.pnet["conv4_1.bias"].values[1] += static_cast<float>(map_shift(maps[1], 0.004, settings.thresholds[0]));
    const auto r = probe->run(FaceNet::rnet, windows(image, 2000, 24, rng, 600), {2000, 3, 24, 24});
    weights.rnet["dense5_1.bias"].values[1] += static_cast<float>(logit_shift(r[1], 0.05, settings.thresholds[1]));
    const auto o = probe->run(FaceNet::onet, windows(image, 500, 48, rng, 600), {500, 3, 48, 48});
    weights.onet["dense6_1.bias"].values[1] += static_cast<float>(logit_shift(o[1], 0.3, settings.thresholds[2]));
  }
  const auto load_start = Clock::now();
  std::unique_ptr<FaceNetworks> networks = FaceNetworks::load(weights);
  std::printf("face_bench: MTCNN + Inception-ResNet-v1 with random weights, %u cores, built in %.0f ms\n",
              std::thread::hardware_concurrency(),
              std::chrono::duration<double, std::milli>(Clock::now() - load_start).count());

  std::vector<DetectedBox> found;
  const double detect = median_ms(5, [&] { found = networks->detect(image, settings); });
  std::printf("detection, 4000x3000 (12 MP plan):  %7.1f ms per photo (%zu boxes found)\n", detect,
              found.size());

  std::vector<std::vector<float>> crops;
  for (int i = 0; i < 4; ++i) crops.push_back(windows(image, 1, 160, rng));
  const double embed_one = median_ms(9, [&] { networks->embed({crops[0]}); });
  const double embed_four = median_ms(5, [&] { networks->embed(crops); });
  std::printf("embedding, one face:                %7.1f ms\n", embed_one);
  std::printf("embedding, four faces:              %7.1f ms (%.1f ms per face)\n", embed_four,
              embed_four / 4);

  // The engine end to end on the decoded photo: plan, cascade, confidence floor, crops from the
  // full image, descriptors, size gate.
  // The engine looks for its four files before it loads anything; the loader here ignores them.
  const fs::path folder = fs::temp_directory_path() / "lumatrove-face-bench";
  fs::create_directories(folder);
  for (const char* name : faces::kRequiredWeights) std::ofstream(folder / name) << "-";
  faces::FacenetOptions options;
  options.env = Env{{faces::kFaceCacheEnv, folder.string()}};
  options.runtime_problem = [] { return std::string(); };
  options.loader = [&](const fs::path&) { return std::make_unique<BenchModels>(*networks); };
  faces::FacenetFaceProvider engine(options);
  std::size_t faces_found = 0;
  const double whole = median_ms(5, [&] { faces_found = engine.detect_in(image).size(); });
  fs::remove_all(folder);
  std::printf("engine (detection, crops, descriptors): %5.1f ms per photo (%zu faces)\n", whole, faces_found);

  // Random weights seldom carry candidates through all three stages, so the later stages are
  // also timed on the candidates a photo typically brings them: a few hundred windows for the
  // second stage, a few dozen for the third; and three faces to describe.
  const std::vector<float> second = windows(image, 300, 24, rng, 600);
  const std::vector<float> third = windows(image, 40, 48, rng, 600);
  const double later = median_ms(5, [&] {
    networks->run(FaceNet::rnet, second, {300, 3, 24, 24});
    networks->run(FaceNet::onet, third, {40, 3, 48, 48});
  });
  const std::vector<std::vector<float>> three(crops.begin(), crops.begin() + 3);
  const double describe = median_ms(5, [&] { networks->embed(three); });
  const double per_photo = whole + later + describe;
  std::printf("second and third stages, 300 + 40 candidates: %5.1f ms\n", later);
  std::printf("three faces described:              %7.1f ms\n", describe);
  std::printf("detection + embedding per photo:    %7.1f ms (aim: %.0f ms or less; %.2fx the aim)\n",
              per_photo, kAimMs, per_photo / kAimMs);
  return 0;
}
