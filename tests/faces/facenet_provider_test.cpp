// The face engine around its networks: the registry, the detection plan and size gate, the
// search for the weights folder, and the post-processing of the detector's boxes, with scripted
// networks standing in for the real ones.
#include "lumatrove/faces/facenet_provider.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>

#include "lumatrove/models/embedding.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::faces {
namespace {

using people::FaceProvider;
using people::get_face_provider;
using people::NullFaceProvider;

TEST(FaceProviderRegistry, UnknownSlugsGiveTheNullProviderAndSlugsAreNormalised) {
  for (const std::optional<std::string_view> name :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"NULL"},
        std::optional<std::string_view>{" nothing-registered "}}) {
    // The null provider is a usable object, not a null pointer. It reports itself available, has
    // dimension 0 and answers an empty list even for a path that does not exist, so a caller can
    // use the result without a check.
    const std::shared_ptr<FaceProvider> provider = get_face_provider(name);
    ASSERT_NE(dynamic_cast<NullFaceProvider*>(provider.get()), nullptr);
    EXPECT_TRUE(provider->is_available());
    EXPECT_EQ(provider->model_name(), "null/none");
    EXPECT_EQ(provider->embedding_dimension(), 0);
    EXPECT_TRUE(provider->detect_faces("/no/such/file.jpg").empty());
  }
  // The smallest provider that can be registered. Its model name tells which factory made it,
  // which is how the lookups below are told apart.
  struct Named : FaceProvider {
    explicit Named(std::string name) : name_(std::move(name)) {}
    std::vector<people::FaceDetection> detect_faces(const fs::path&) override { return {}; }
    std::string model_name() const override { return name_; }
    int embedding_dimension() const override { return 3; }
    std::string name_;
  };
  // Registered names are trimmed and lower-cased just like looked-up ones, so these two calls
  // share one key and the later factory replaces the earlier.
  people::register_provider("  Scripted-Test ", [] { return std::make_shared<Named>("first"); });
  people::register_provider("scripted-test", [] { return std::make_shared<Named>("second"); });
  EXPECT_EQ(get_face_provider("SCRIPTED-test")->model_name(), "second");
  // A factory that fails gives the null provider.
  people::register_provider("failing-test", []() -> std::shared_ptr<FaceProvider> {
    // The factory runs at lookup, so this exception is raised inside get_face_provider, which has
    // to catch it and fall back.
    throw std::runtime_error("no");
  });
  EXPECT_EQ(get_face_provider("failing-test")->model_name(), "null/none");

  // No weights folder is set up in this test, so the name and the dimension must be answered
  // without the networks.
  register_facenet_provider();
  const std::shared_ptr<FaceProvider> engine = get_face_provider(" FaceNet");
  EXPECT_EQ(engine->model_name(), "facenet/mtcnn+vggface2-512");
  EXPECT_EQ(engine->embedding_dimension(), 512);
}

// The limit is 12,000,000 pixels of area, whatever the shape, and the limit itself is still
// unscaled. Area shrinks with the square of the factor, hence the root: 6000 x 4000 is twice the
// limit and gives √(12/24) ≈ 0.7071, while 4001 x 3000 is 3000 pixels over and gives about
// 0.999875.
TEST(FaceDetectionPlan, ScalesOnlyAboveTwelveMegapixels) {
  const struct {
    long long w, h;
    double scale;
  } cases[] = {
      {4000, 3000, 1.0}, {12000000, 1, 1.0}, {6000, 4000, std::sqrt(0.5)}, {4001, 3000, std::sqrt(12e6 / 12003000.0)}};
  for (const auto& c : cases) {
    const DetectionPlan plan = detection_plan(c.w, c.h);
    EXPECT_NEAR(plan.scale, c.scale, 1e-12) << c.w << " x " << c.h;
    // The minimum size handed to the detector does not shrink with the scale. At √0.5, 48 pixels
    // of the detection image are about 68 pixels of the photo.
    EXPECT_EQ(plan.min_face_size, 48);
  }
}

// A box here is x, y, width, height, not two corners: {5, 5, 120, 48.9} passes on its height of
// 48.9, where corners would leave only 43.9. The smaller side is cut to a whole number before the
// comparison, so 48.9 counts as 48 and 47.99 as 47. A list of three or five values, or a NaN side,
// fails the gate.
TEST(FaceDetectionPlan, SizeGateTakesFourValuesWithAWholeSmallerSideOf48) {
  const struct {
    std::vector<double> box;
    bool passes;
  } cases[] = {
      {{0, 0, 47, 120}, false}, {{0, 0, 48, 48}, true},       {{5, 5, 120, 48.9}, true},
      {{0, 0, 47.99, 200}, false}, {{0, 0, 48}, false},       {{0, 0, 48, 48, 1}, false},
      {{0, 0, NAN, 60}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes_size_gate(c.box), c.passes) << ::testing::PrintToString(c.box);
  }
}

// Writes the first count names of kRequiredWeights, so 3 leaves a folder one file short of
// complete. The count must not exceed the length of that array.
void place_weights(const fs::path& dir, std::size_t count) {
  fs::create_directories(dir);  // names only: the search never reads the files
  for (std::size_t i = 0; i < count; ++i) {
    std::ofstream(dir / kRequiredWeights[i]) << "x";
  }
}

// The root is declared first because the other paths are built from it. Being destroyed last, it
// also outlasts everything that refers to its folders.
struct Folders {
  testing::TempDir root;
  Env env;
  fs::path home, resources;
  Folders() : home(root / "home"), resources(root / "bundle") {
    // The data and home folders both point into the temporary root, so weights installed for the
    // user running the tests cannot be picked up by the search.
    env = {{"LUMATROVE_DATA_DIR", (root / "data").string()}, {"HOME", home.string()}};
  }
  FacenetOptions options() const { return {env, home, resources, {}, [] { return std::string(); }}; }
};

TEST(FaceWeightsFolder, AFolderNeedsAllFourFiles) {
  Folders f;
  const std::vector<fs::path> candidates = weight_dir_candidates(f.env, f.home, f.resources);
  ASSERT_EQ(candidates.size(), 3u);  // no LUMATROVE_FACE_CACHE
  // The first candidate lacks one file and the second is complete. The search has to pass over the
  // partial folder although it comes earlier.
  place_weights(candidates[0], 3);
  place_weights(candidates[1], 4);
  EXPECT_EQ(resolve_weights_dir(f.env, f.home, f.resources), candidates[1]);

  // The variable adds a folder ahead of the others: candidates[1] is still complete at this point,
  // yet the cache folder wins.
  f.env[kFaceCacheEnv] = (f.root / "cache").string();
  place_weights(f.root / "cache", 4);
  EXPECT_EQ(resolve_weights_dir(f.env, f.home, f.resources), f.root / "cache");
  EXPECT_EQ(weight_dir_candidates(f.env, f.home, f.resources).size(), 4u);
}

TEST(FaceWeightsFolder, WithoutWeightsTheEngineSaysWhereItLooked) {
  Folders f;
  // A relative folder, to show below that the first candidate comes out absolute and that the
  // message names a path which does not depend on the working directory.
  f.env[kFaceCacheEnv] = "relative/faces";
  const FacenetFaceProvider provider(f.options());
  EXPECT_FALSE(provider.is_available());
  const std::string reason = provider.unavailable_reason();
  const std::string prefix = "face model weights not found; searched: ";
  // Searching backwards from position 0 can match at the very start alone, so this is a
  // starts-with test.
  ASSERT_EQ(reason.rfind(prefix, 0), 0u) << reason;
  const std::vector<fs::path> candidates = weight_dir_candidates(f.env, f.home, f.resources);
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_TRUE(candidates[0].is_absolute());
  // The position moves past each folder once it is found. A folder listed out of order would not
  // be found after it, and the assertion would stop the test.
  std::size_t at = prefix.size();
  for (const fs::path& dir : candidates) {  // each folder, in order
    const std::size_t found = reason.find(dir.string(), at);
    ASSERT_NE(found, std::string::npos) << dir;
    at = found + dir.string().size();
  }
  for (const char* name : kRequiredWeights) EXPECT_NE(reason.find(name), std::string::npos) << name;
  // Detection is not const, so it needs a second engine. Without weights it answers an empty list
  // and does not throw.
  FacenetFaceProvider engine(f.options());
  EXPECT_TRUE(engine.detect_faces("/no/such.jpg").empty());
}

// Networks whose detector answers a script and records what it was given.
struct Script {
  std::vector<DetectedBox> boxes;
  int width = 0, height = 0, min_face_size = 0;
  // Written by embed and by nothing else, so an unchanged value after a detection shows that embed
  // was not called.
  std::size_t crops = 0;
  bool throw_on_load = false;
  // When set, this function answers in place of the fixed boxes, which lets a test derive them
  // from the pixels it is given.
  std::function<std::vector<DetectedBox>(const RgbImage&)> detect{};
};

class ScriptedModels final : public FaceModels {
 public:
  // Holds a reference, so a test can change the script after the engine has taken ownership of the
  // models, and can read back what they recorded. The script must outlive them.
  explicit ScriptedModels(Script& s) : s_(s) {}
  std::vector<DetectedBox> detect(const RgbImage& image, int min_face_size) override {
    s_.width = image.width;
    s_.height = image.height;
    s_.min_face_size = min_face_size;
    return s_.detect ? s_.detect(image) : s_.boxes;
  }
  std::vector<std::vector<float>> embed(const std::vector<std::vector<float>>& crops) override {
    s_.crops = crops.size();
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < crops.size(); ++i) {
      std::vector<float> d(512, 0.0f);
      // Crop i gets a vector with its single 1 at index i, so a stored descriptor reveals which
      // crop it came from. This works for up to 512 crops.
      d[i] = 1.0f;
      out.push_back(d);
    }
    return out;
  }

 private:
  Script& s_;
};

// The provider is declared last and so destroyed first, while the script and folders it uses still
// exist. The loader captures this, so an Engine has to stay where it was built.
struct Engine {
  Folders folders;
  Script script;
  std::unique_ptr<FacenetFaceProvider> provider;
  Engine() {
    // The files hold no real weights. They are there so that the folder search succeeds and the
    // engine goes on to call the loader.
    place_weights(folders.root / "weights", 4);
    folders.env[kFaceCacheEnv] = (folders.root / "weights").string();
    FacenetOptions options = folders.options();
    options.loader = [this](const fs::path&) -> std::unique_ptr<FaceModels> {
      // The flag is read when the loader runs, not when the engine is built.
      if (script.throw_on_load) throw std::runtime_error("pnet.pt does not match the pnet network");
      return std::make_unique<ScriptedModels>(script);
    };
    provider = std::make_unique<FacenetFaceProvider>(options);
  }
};

TEST(FacePostProcessing, LargePhotosAreDetectedScaledDownAndAnsweredInFullPixels) {
  Engine e;
  ASSERT_TRUE(e.provider->is_available()) << e.provider->unavailable_reason();
  // 24 megapixels: detected at √0.5 of each side.
  const RgbImage photo{6000, 4000, std::vector<std::uint8_t>(6000ull * 4000 * 3, 90)};
  const double s = detection_plan(6000, 4000).scale;
  ASSERT_NEAR(s, std::sqrt(0.5), 1e-12);
  // Boxes in the detection image's pixels.
  e.script.boxes = {
      {70, 140, 280, 420, 0.9},       // kept: exactly the floor
      {700, 700, 900, 900, 0.89},     // dropped: below it
      {1400, 10, 1433, 400, 0.99},    // 33 wide: 46.7 in the photo, too small
      {2100, 2100, 2171, 2171, 1.5},  // kept, confidence clamped
  };
  const auto full = [s](double v) { return static_cast<int>(std::trunc(v / s)); };
  const std::vector<people::FaceDetection> faces = e.provider->detect_in(photo);
  // The sides are rounded to the nearest pixel, not cut: 6000 x 0.70711 is 4242.6 and becomes
  // 4243, and 4000 x 0.70711 is 2828.4 and becomes 2828.
  EXPECT_EQ(e.script.width, 4243);
  EXPECT_EQ(e.script.height, 2828);
  EXPECT_EQ(e.script.min_face_size, 48);
  EXPECT_EQ(e.script.crops, 3u);  // the gate comes after the descriptors
  ASSERT_EQ(faces.size(), 2u);
  // Width and height are differences of the unrounded corners, cut once at the end: 280/s - 70/s
  // is 296.98 and gives 296. Cutting the corners first would give 395 - 98 = 297.
  EXPECT_EQ(faces[0].bbox, (std::array<int, 4>{full(70), full(140), static_cast<int>(std::trunc(280 / s - 70 / s)),
                                               static_cast<int>(std::trunc(420 / s - 140 / s))}));
  EXPECT_NEAR(faces[0].bbox->at(2), 297, 1);  // 210 / √0.5
  EXPECT_DOUBLE_EQ(*faces[0].confidence, 0.9);
  EXPECT_EQ(faces[1].bbox->at(0), full(2100));
  EXPECT_NEAR(faces[1].bbox->at(0), 2970, 1);
  EXPECT_DOUBLE_EQ(*faces[1].confidence, 1.0);
  // The descriptor of each kept face, as little-endian floats: the third crop's for the second.
  ASSERT_TRUE(faces[1].embedding.has_value());
  const std::vector<float> d = models::decode_embedding(*faces[1].embedding);
  ASSERT_EQ(d.size(), 512u);
  // Index 2 belongs to the third crop, although this is the second face returned. Descriptors must
  // stay paired with their boxes when the size gate drops one in between; otherwise this face
  // would carry the descriptor of the narrow box.
  EXPECT_EQ(d[2], 1.0f);
  // 512 floats of 4 bytes.
  EXPECT_EQ(faces[1].embedding->size(), 2048u);
}

TEST(FacePostProcessing, PhotosWithinTheLimitAreDetectedAsTheyAre) {
  Engine e;
  const RgbImage photo{300, 200, std::vector<std::uint8_t>(300 * 200 * 3, 10)};
  // The NaN confidence must count as below the floor. A test written as "drop if less than 0.9"
  // would let it through, since comparisons with NaN are false.
  e.script.boxes = {{10.7, 20.2, 70.9, 90.1, 0.95}, {0, 0, 0, 0, NAN}};
  const auto faces = e.provider->detect_in(photo);
  EXPECT_EQ(e.script.width, 300);
  ASSERT_EQ(faces.size(), 1u);
  // At scale 1 the cut still comes last: the width is 70.9 - 10.7 = 60.2, giving 60, and the
  // height is 90.1 - 20.2 = 69.9, giving 69.
  EXPECT_EQ(faces[0].bbox, (std::array<int, 4>{10, 20, 60, 69}));
  e.script.boxes.clear();
  EXPECT_TRUE(e.provider->detect_in(photo).empty());
  EXPECT_EQ(e.script.crops, 1u);  // nothing embedded without a face
}

// The bounding box of the bright pixels: a detector for the marked test images.
std::vector<DetectedBox> bright_block(const RgbImage& image) {
  // The box starts inside out, so the first bright pixel sets all four sides, and an x2 still at
  // -1 means there was none.
  int x1 = image.width, y1 = image.height, x2 = -1, y2 = -1;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Looks at the first channel alone. The threshold in mid-range leaves room for the noise of
      // JPEG compression.
      if (image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3] > 128) {
        // The right and bottom sides are one past the last bright pixel, so the differences are
        // the true width and height.
        x1 = std::min(x1, x), y1 = std::min(y1, y), x2 = std::max(x2, x + 1), y2 = std::max(y2, y + 1);
      }
    }
  }
  if (x2 < 0) return {};
  return {{double(x1), double(y1), double(x2), double(y2), 0.99}};
}

TEST(FacePostProcessing, SidewaysPhotosAnswerInTheUprightImage) {
  Engine e;
  e.script.detect = bright_block;
  // Stored 240 x 160 with its bright block top-left, tagged "turn 90° clockwise to view" (6):
  // upright it is 160 x 240 with the block in the top-right quarter.
  vips::VImage stored = testing::marked_image(240, 160);
  // Both files hold the same stored pixels. The orientation tag is what differs, so the PNG's
  // answer serves as the reference for the JPEG's.
  testing::save_image(stored, e.folders.root / "sideways.jpg", 6);
  testing::save_image(stored, e.folders.root / "upright.png");
  const people::FaceLookup sideways = e.provider->look_for_faces(e.folders.root / "sideways.jpg");
  ASSERT_FALSE(sideways.failure) << *sideways.failure;
  // The detector is given the turned image: 240 x 160 as stored arrives as 160 x 240.
  EXPECT_EQ(e.script.width, 160);
  EXPECT_EQ(e.script.height, 240);
  const people::FaceLookup upright = e.provider->look_for_faces(e.folders.root / "upright.png");
  ASSERT_EQ(sideways.faces.size(), 1u);
  ASSERT_EQ(upright.faces.size(), 1u);
  const auto [ux, uy, uw, uh] = *upright.faces[0].bbox;
  const auto [sx, sy, sw, sh] = *sideways.faces[0].bbox;
  EXPECT_NEAR(sw, uh, 2);  // the block turned with the photo
  EXPECT_NEAR(sh, uw, 2);
  // A clockwise turn takes a stored point (x, y) to (160 - y, x). The stored bottom edge uy + uh
  // therefore becomes the left edge, and the stored left edge ux becomes the top. The tolerance
  // covers JPEG blur at the block's edges.
  EXPECT_NEAR(sx, 160 - (uy + uh), 2);
  EXPECT_NEAR(sy, ux, 2);
}

TEST(FacePostProcessing, UnreadableFilesAndFailedLoadsFindNothing) {
  Engine e;
  // This box would pass both the confidence floor and the size gate, so an empty answer below
  // cannot come from filtering.
  e.script.boxes = {{0, 0, 100, 100, 0.99}};
  const fs::path corrupt = e.folders.root.write("broken.jpg", "\xff\xd8\xff\xe0 not really a jpeg");
  const people::FaceLookup lookup = e.provider->look_for_faces(corrupt);
  EXPECT_TRUE(lookup.faces.empty());
  EXPECT_TRUE(lookup.failure.has_value());  // could not run: not "no faces"
  EXPECT_TRUE(e.provider->detect_faces(e.folders.root / "missing.jpg").empty());
  // A bad photo says nothing about the engine, which stays available. A failed load, as below,
  // does make it unavailable.
  EXPECT_TRUE(e.provider->is_available());

  Engine failing;
  // Setting this after construction still takes effect, because the constructor does not load the
  // networks.
  failing.script.throw_on_load = true;
  EXPECT_TRUE(failing.provider->detect_faces(corrupt).empty());
  EXPECT_FALSE(failing.provider->is_available());
  EXPECT_EQ(failing.provider->unavailable_reason(),
            "face model failed to load: pnet.pt does not match the pnet network");
}

TEST(FaceCrop, StandardisesTheBoxResampledTo160) {
  RgbImage image{100, 80, std::vector<std::uint8_t>(100 * 80 * 3, 0)};
  for (int y = 10; y < 50; ++y) {
    for (int x = 20; x < 60; ++x) {
      for (int c = 0; c < 3; ++c) image.pixels[(static_cast<std::size_t>(y) * 100 + x) * 3 + c] = 255;
    }
  }
  // The white square alone (smaller than 160: enlarged), then one that runs off the image.
  const std::vector<float> inside = face_crop(image, {20, 10, 60, 50, 1});
  ASSERT_EQ(inside.size(), 3u * 160 * 160);
  // Values are standardised as (v - 127.5) / 128, so white gives about 0.996 and black about
  // -0.996.
  EXPECT_FLOAT_EQ(inside[80 * 160 + 80], 127.5f / 128);
  // Row 5, column 5 of the third plane: near the corner, where black from outside the box would
  // show if it bled into the enlargement.
  EXPECT_FLOAT_EQ(inside[2 * 160 * 160 + 5 * 160 + 5], 127.5f / 128);
  // The corner (140, 120) lies outside the 100 x 80 image. The crop must still fill its last
  // pixel, and that pixel reads as black.
  const std::vector<float> edge = face_crop(image, {60, 40, 140, 120, 1});
  EXPECT_FLOAT_EQ(edge[159 * 160 + 159], -127.5f / 128);
}

}  // namespace
}  // namespace lumatrove::faces
