// The CLIP provider on tiny generated models: loading from the model cache, embeddings of unit
// length, orientation, and every refusal a weight file can meet.
#include "lumatrove/vision/openclip_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "lumatrove/vision/dependencies.h"
#include "lumatrove/vision/image_transform.h"
#include "lumatrove/vision/model_cache.h"
#include "lumatrove/vision/weight_pins.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/vision/tiny_clip.h"

namespace lumatrove::vision {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// Squares are summed in double so that rounding over the 512 values stays far below the 1e-5
// tolerance the tests allow.
double norm_of(const EmbeddingBlob& blob) {
  double sum = 0;
  for (float v : decode_embedding(blob)) sum += static_cast<double>(v) * v;
  return std::sqrt(sum);
}

// For two unit vectors this is the cosine of the angle between them, so a result of 1 means the
// same direction. The loop runs over the length of a, so b must decode to at least as many values.
double dot(const EmbeddingBlob& a, const EmbeddingBlob& b) {
  const std::vector<float> x = decode_embedding(a), y = decode_embedding(b);
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) sum += static_cast<double>(x[i]) * y[i];
  return sum;
}

// gtest builds a new fixture for each test, so each starts with its own temporary folder. The home
// folder and the weight cache are siblings inside it, which lets a test put a model in one search
// place and leave the other empty.
class TinyProvider : public ::testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }
  fs::path cache() const { return dir_ / "weights"; }
  // The home folder and the cache variable travel inside the options, so these tests redirect the
  // search without changing the process environment.
  OpenCLIPOptions options() const {
    OpenCLIPOptions o;
    o.home = home();
    o.env = Env{{"HOME", home().string()}, {kVisionCacheEnv, cache().string()}};
    return o;
  }
  OpenCLIPProvider make(OpenCLIPOptions o) const {
    return OpenCLIPProvider(kDefaultModelArch, kDefaultPretrained, std::nullopt, std::move(o));
  }
  // The "Failed to load " message of a provider that cannot be built.
  std::string load_failure(OpenCLIPOptions o, const std::string& tag = kDefaultPretrained) const {
    // Only RuntimeError is caught here. An exception of another type escapes and fails the calling
    // test.
    try {
      OpenCLIPProvider provider(kDefaultModelArch, tag, std::nullopt, std::move(o));
    } catch (const RuntimeError& e) {
      return e.what();
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty message returned, which then fails the caller's text checks as well.
    ADD_FAILURE() << "the provider loaded";
    return {};
  }
  // A nonzero shift wraps the marked picture sideways, giving an image of the same size whose
  // pixels sit elsewhere.
  fs::path photo(const std::string& name, int width = 300, int height = 200, int shift = 0) const {
    vips::VImage image = testing::marked_image(width, height);
    if (shift) image = image.wrap(vips::VImage::option()->set("x", shift));
    const fs::path path = dir_ / name;
    testing::save_image(image, path);
    return path;
  }
  TempDir dir_;
};

TEST_F(TinyProvider, LoadsTheCacheFolderModelAndEmbedsImagesAsUnitBlobs) {
  const fs::path weights = testing::write_tiny_model(cache());
  OpenCLIPProvider provider = make(options());
  EXPECT_EQ(provider.model_name(), "ViT-B-32/openai");
  EXPECT_EQ(provider.embedding_dimension(), 512);
  EXPECT_EQ(provider.resolved_weight(), weights);
  EXPECT_EQ(provider.safetensors_status(), "available");
  EXPECT_EQ(provider.cache_dir(), cache());

  const fs::path first = photo("first.png");
  const fs::path second = photo("second.png", 300, 200, 120);
  const EmbeddingBlob a = provider.embed_image(first);
  // 512 floats of 4 bytes each make 2048 bytes. The check is fatal because the norm and the
  // comparisons below need a complete blob.
  ASSERT_EQ(a.size(), 2048u);
  EXPECT_NEAR(norm_of(a), 1.0, 1e-5);
  EXPECT_EQ(provider.embed_image(first), a);  // same image, same bytes
  const EmbeddingBlob b = provider.embed_image(second);
  // The second picture differs from the first only by its 120 pixel wrap, so equal blobs would
  // mean that the pixels' positions were ignored.
  EXPECT_NE(a, b);

  const std::vector<EmbeddingBlob> batch = provider.embed_images({first, second});
  ASSERT_EQ(batch.size(), 2u);
  // The batch is compared by cosine and not by bytes, since running two images together may round
  // the floats differently from running one.
  EXPECT_NEAR(dot(batch[0], a), 1.0, 1e-5);
  EXPECT_NEAR(dot(batch[1], b), 1.0, 1e-5);
}

TEST_F(TinyProvider, EmbedsTextInTheSameSpace) {
  testing::write_tiny_model(cache());
  OpenCLIPProvider provider = make(options());
  const EmbeddingBlob cat = provider.embed_text("a photo of a cat");
  ASSERT_EQ(cat.size(), 2048u);
  EXPECT_NEAR(norm_of(cat), 1.0, 1e-5);
  EXPECT_EQ(provider.embed_text("a photo of a cat"), cat);
  EXPECT_NE(provider.embed_text("a dog"), cat);
  // Empty text is valid input and still yields a full-size embedding.
  EXPECT_EQ(provider.embed_text("").size(), 2048u);
}

TEST_F(TinyProvider, QuarterTurnTagGivesTheUprightPixels) {
  const vips::VImage upright = testing::marked_image(300, 200);
  // Orientation 6 asks the reader to turn the picture 90 degrees clockwise, and rot270 is the
  // opposite turn, so applying the tag restores the 300x200 original. The copy gives this image
  // its own metadata before the tag is set.
  vips::VImage stored = upright.rot270().copy();
  stored.set("orientation", 6);
  EXPECT_EQ(prepare_image(stored), prepare_image(upright));

  testing::write_tiny_model(cache());
  OpenCLIPProvider provider = make(options());
  // The blobs are compared for exact equality, so the format must keep every pixel. Lossy
  // compression would alter the turned and the upright picture differently.
  const fs::path upright_file = dir_ / "upright.tif";
  const fs::path turned_file = dir_ / "turned.tif";
  testing::save_image(upright, upright_file);
  testing::save_image(upright.rot270(), turned_file, 6);
  EXPECT_EQ(provider.embed_image(turned_file), provider.embed_image(upright_file));
}

TEST_F(TinyProvider, ImageFailuresAreOsOrRuntimeErrorsNamingThePath) {
  testing::write_tiny_model(cache());
  OpenCLIPOptions o = options();
  // The hook reports that HEIF decoding is absent, so the refusal below does not depend on how the
  // local libvips was built. It has to be set before the provider is built from these options.
  o.heif_available = [] { return false; };
  OpenCLIPProvider provider = make(o);
  const fs::path missing = dir_ / "missing.jpg";
  try {
    provider.embed_image(missing);
    ADD_FAILURE();
  } catch (const OsError& e) {
    // The prefix ends with a colon and a space. The reason that follows is not compared.
    EXPECT_THAT(e.what(), StartsWith("Cannot open image: " + missing.string() + ": "));
  }
  const fs::path junk = dir_.write("junk.jpg", "not an image");
  try {
    provider.embed_image(junk);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), StartsWith("Image decode failed: " + junk.string() + ": "));
  }
  // The single byte is no HEIF data, so only the file name can mark the format, and the capital
  // extension shows that letter case does not matter.
  const fs::path heic = dir_.write("photo.HEIC", "x");
  try {
    provider.embed_image(heic);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("HEIF decoder"));
    EXPECT_THAT(e.what(), HasSubstr(heic.string()));
  }
  EXPECT_EQ(provider.embed_image(photo("fine.jpg")).size(), 2048u);  // other formats unaffected
}

TEST_F(TinyProvider, WeightFilesThatCannotLoadFailWithDiagnostics) {
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no weights anywhere",
       [] {},
       {"no local weight file",
        "; resolved_weight=none; exists=false; suffix=; "
        "safetensors=not-checked; cache_dir="}},
      {"a pickled .pt",
       [&] { dir_.write("weights/ViT-L-14.pt", "pickle"); },
       {"only .safetensors weights are loaded", "suffix=.pt; safetensors=not-checked"}},
      {"a ViT-B-32.pt that is not the published archive",
       [&] { dir_.write("weights/ViT-B-32.pt", "pickle"); },
       {"SHA-256 of " + (dir_ / "weights" / "ViT-B-32.pt").string(),
        "suffix=.pt; safetensors=not-checked"}},
      {"a damaged safetensors file",
       [&] {
         // The first eight bytes are a little-endian header length of 2^63 - 1, while only the two
         // bytes of "{}" follow.
         dir_.write("weights/open_clip_model.safetensors", "\xff\xff\xff\xff\xff\xff\xff\x7f{}");
       },
       {"exceeds the file", "suffix=.safetensors; safetensors=available"}},
      {"another shape's tensors",
       [&] {
         ClipConfig wider = testing::tiny_config();
         wider.vision_width = 128;
         // The complete model is written first for its path and its tokenizer, then the weight
         // file alone is overwritten.
         const fs::path file = testing::write_tiny_model(cache());
         // The file declares the tiny shape but holds wider tensors.
         write_safetensors(file, testing::random_weights(wider),
                           {{kClipConfigMetadataKey, testing::tiny_config().to_json_text()}});
       },
       {"weights do not match the model", "visual.class_embedding has shape [128], expected [64]"}},
      {"the default architecture's shape, tiny tensors",
       [&] {
         testing::write_tiny_model(cache());
         // No configuration metadata is written this time, so the provider expects the default
         // architecture's width of 768 and the tiny tensors do not fit.
         write_safetensors(cache() / "open_clip_model.safetensors",
                           testing::random_weights(testing::tiny_config()));
       },
       {"weights do not match the model", "expected [768]"}},
      {"a missing tokenizer",
       [&] {
         testing::write_tiny_model(cache());
         fs::remove(cache() / kTokenizerFileName);
       },
       {"tokenizer file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture folder, so it is emptied first. A file left from an earlier case
    // could otherwise be found and change the diagnosis.
    fs::remove_all(cache());
    fs::create_directories(cache());
    c.lay_out();
    const std::string message = load_failure(options());
    EXPECT_THAT(message,
                StartsWith("Failed to load OpenCLIP model ViT-B-32 (pretrained=openai): "));
    for (const std::string& part : c.expected) EXPECT_THAT(message, HasSubstr(part));
  }
}

TEST_F(TinyProvider, APickledFileFoundFirstDoesNotHideSafetensorsFurtherOn) {
  dir_.write("weights/ViT-L-14.pt", "pickle");
  // This folder under home is searched too. The .pt in the cache folder cannot be loaded, and the
  // search must go on past it to reach this model.
  const fs::path weights = testing::write_tiny_model(home() / ".cache" / "clip");
  OpenCLIPProvider provider = make(options());
  EXPECT_EQ(provider.resolved_weight(), weights);
  EXPECT_EQ(provider.embed_text("a cat").size(), 2048u);
}

TEST_F(TinyProvider, OnlyTheOpenAiTagSearchesForLocalFiles) {
  // A loadable model is present, so the failure below comes from the tag and not from an empty
  // folder.
  testing::write_tiny_model(cache());
  const std::string message = load_failure(options(), "laion2b");
  EXPECT_THAT(message, HasSubstr("(pretrained=laion2b)"));
  EXPECT_THAT(message, HasSubstr("resolved_weight=none"));
}

TEST_F(TinyProvider, PinnedFileNamesLoadOnlyWithTheirDigest) {
  const fs::path weights = testing::write_tiny_model(cache());
  OpenCLIPOptions wrong = options();
  // Pins are keyed by the bare file name, while the error message names the full path.
  wrong.pins = WeightPins{{weights.filename().string(), std::string(64, '0')}};
  EXPECT_THAT(load_failure(wrong), HasSubstr("SHA-256 of " + weights.string()));

  OpenCLIPOptions right = options();
  // The digest is computed from the file just written, so the same file that was refused above now
  // loads.
  right.pins = WeightPins{{weights.filename().string(), file_sha256_hex(weights)}};
  EXPECT_EQ(make(right).embedding_dimension(), 512);
}

TEST_F(TinyProvider, FailedDimensionProbeLeavesTheDefault) {
  ClipConfig small = testing::tiny_config();
  // The tiny model normally embeds in 512 dimensions, which equals the default. A size of 16 makes
  // a probed value distinguishable from the fallback.
  small.embed_dim = 16;
  testing::write_tiny_model(cache(), "open_clip_model.safetensors", small);
  EXPECT_EQ(make(options()).embedding_dimension(), 16);
  OpenCLIPOptions o = options();
  // An exception during the probe must not stop construction. The provider still loads and reports
  // 512, although the model's real size is 16.
  o.before_dimension_probe = [] { throw RuntimeError("probe failed"); };
  EXPECT_EQ(make(o).embedding_dimension(), 512);
}

TEST(DefaultProvider, WithoutWeightsFailsToLoadFromTheUserFolder) {
  // The default provider takes no options here, so a cache folder set in the caller's environment
  // would otherwise appear as cache_dir. The test passes only where no loadable weights are found.
  testing::ScopedEnv no_cache(kVisionCacheEnv, nullptr);
  try {
    make_default_provider();
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), StartsWith("Failed to load "));
    EXPECT_THAT(e.what(), HasSubstr("cache_dir=" + user_model_dir().string()));
  }
}

}  // namespace
}  // namespace lumatrove::vision
