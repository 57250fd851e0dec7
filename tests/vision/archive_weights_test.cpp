// The published weight archive as the provider loads it: read only after its digest matched,
// every name, shape and scalar checked, half precision turned into the same model a
// .safetensors file of those weights gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "lumatrove/vision/dependencies.h"
#include "lumatrove/vision/model_cache.h"
#include "lumatrove/vision/model_download.h"
#include "lumatrove/vision/openclip_provider.h"
#include "lumatrove/vision/weight_pins.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/vision/tiny_archive.h"

namespace lumatrove::vision {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Each test gets its own temporary folder with the archive and the plain weights in separate
// subfolders, so a provider pointed at one does not find the other. Tests are skipped where
// libtorch is absent or archives cannot be written.
class ArchiveWeights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!component_present("libtorch") || !testing::kArchivesCanBeWritten) {
      GTEST_SKIP() << "built without the vision runtime";
    }
  }
  fs::path archive() const { return dir_ / "weights" / "ViT-B-32.pt"; }
  fs::path plain() const { return dir_ / "plain" / "open_clip_model.safetensors"; }
  // A provider over one folder; the archive trusted by its own digest unless `pins` say else.
  OpenCLIPOptions options(const fs::path& folder, std::optional<WeightPins> pins = {}) const {
    // Home and cache folder are set explicitly, so the provider's choice of weights follows the
    // folder argument and not the settings of the machine running the test.
    OpenCLIPOptions o;
    o.home = dir_ / "home";
    o.env = Env{{"HOME", (dir_ / "home").string()}, {kVisionCacheEnv, folder.string()}};
    o.archive_config = testing::tiny_config();
    // Without explicit pins the archive is hashed right here, so it must be on disk before this is
    // called, even for the provider that reads the plain folder. An empty WeightPins is not the
    // same as none: it means that nothing is pinned.
    o.pins = pins ? *pins : WeightPins{{"ViT-B-32.pt", file_sha256_hex(archive())}};
    return o;
  }
  // Returns the text of the load error. A load that succeeds is recorded as a test failure and
  // gives an empty string; an exception that is not a RuntimeError passes through to the test.
  std::string load_failure(OpenCLIPOptions o) const {
    try {
      OpenCLIPProvider provider(kDefaultModelArch, kDefaultPretrained, std::nullopt, std::move(o));
    } catch (const RuntimeError& e) {
      return e.what();
    }
    ADD_FAILURE() << "the provider loaded";
    return {};
  }
  TempDir dir_;
};

TEST_F(ArchiveWeights, LoadsTheSameModelAsTheseWeightsInSafetensors) {
  ASSERT_TRUE(testing::write_tiny_archive(archive(), plain()));
  // Each provider sees a single folder, so the tokenizer merges have to lie beside both weight
  // files.
  testing::write_gzip(archive().parent_path() / kTokenizerFileName, testing::kTinyMerges);
  testing::write_gzip(plain().parent_path() / kTokenizerFileName, testing::kTinyMerges);
  OpenCLIPProvider from_archive(kDefaultModelArch, kDefaultPretrained, std::nullopt,
                                options(archive().parent_path()));
  OpenCLIPProvider from_plain(kDefaultModelArch, kDefaultPretrained, std::nullopt,
                              options(plain().parent_path()));
  EXPECT_EQ(from_archive.resolved_weight(), archive());
  EXPECT_EQ(from_archive.safetensors_status(), "not-checked");
  EXPECT_EQ(from_archive.model_name(), "ViT-B-32/openai");
  EXPECT_EQ(from_archive.embedding_dimension(), 512);

  const fs::path photo = dir_ / "photo.png";
  testing::save_image(testing::marked_image(300, 200), photo);
  for (const auto& [a, b] :
       {std::pair{from_archive.embed_text("a photo of a cat"), from_plain.embed_text("a photo of a cat")},
        std::pair{from_archive.embed_image(photo), from_plain.embed_image(photo)}}) {
    const std::vector<float> x = decode_embedding(a), y = decode_embedding(b);
    ASSERT_EQ(x.size(), y.size());
    // The two files reach the model by different routes, so the values are compared within a
    // tolerance and not bit for bit.
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], 1e-5) << i;
  }
}

TEST_F(ArchiveWeights, LoadsStrictlyAndOnlyAfterTheDigestMatched) {
  struct Case {
    const char* what;
    std::string writer_options;  // empty: the archive is replaced by junk
    std::optional<WeightPins> pins;
    std::string expected;
  };
  // The reshaped tensor still has 32 * 512 * 1 = 16384 elements, so only a comparison of shapes
  // can tell it apart. The last two rows use the same junk file as the "not an archive" row but
  // expect a pin error, which shows that the pin is checked before the archive is opened.
  const std::vector<Case> cases = {
      {"a missing tensor", "--omit visual.proj", {}, "missing visual.proj"},
      {"an extra tensor", "--extra visual.extra.weight", {}, "unexpected visual.extra.weight"},
      {"a misshapen tensor", "--reshape text_projection", {},
       "text_projection has shape [32, 512, 1], expected [32, 512]"},
      {"a scalar of another shape", "--scalar input_resolution=336", {},
       "input_resolution is 336, expected 224"},
      {"a missing scalar", "--omit vocab_size", {}, "missing vocab_size"},
      {"not an archive", "", {}, "cannot read the archive"},
      {"another digest", "", WeightPins{{"ViT-B-32.pt", std::string(64, 'a')}},
       "SHA-256 of " + archive().string()},
      {"not pinned at all", "", WeightPins{}, "never other pickled .pt files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row wrote, so each row is judged on its own archive.
    fs::remove_all(dir_ / "weights");
    if (c.writer_options.empty()) {
      dir_.write("weights/ViT-B-32.pt", "PK not really a zip archive");
    } else {
      ASSERT_TRUE(testing::write_tiny_archive(archive(), plain(), c.writer_options));
    }
    // The tokenizer file is supplied in every row, so its absence cannot be what makes the load
    // fail.
    testing::write_gzip(archive().parent_path() / kTokenizerFileName, testing::kTinyMerges);
    // Rows without pins trust the digest of whatever was just written, junk included, which lets
    // the load get past the digest check to the fault under test.
    const std::string message = load_failure(options(archive().parent_path(), c.pins));
    EXPECT_THAT(message, ::testing::StartsWith("Failed to load OpenCLIP model ViT-B-32"));
    EXPECT_THAT(message, HasSubstr(c.expected));
    EXPECT_THAT(message, HasSubstr("suffix=.pt"));
  }
}

TEST(ArchivePins, TheDefaultArchiveIsPinnedToThePublishedDigest) {
  const VisionDownloadSettings defaults;
  // Ties the download settings to the pins: changing the default file name or digest in one place
  // alone fails here, as the provider would then refuse the downloaded file.
  EXPECT_EQ(pinned_weight_digests(),
            (WeightPins{{defaults.weights.file_name, defaults.weights.sha256}}));
  // The digest is the folder name of the published address.
  EXPECT_THAT(defaults.weights.url, HasSubstr("/" + defaults.weights.sha256 + "/ViT-B-32.pt"));
  EXPECT_TRUE(is_loadable_weight_file("/m/ViT-B-32.pt"));
  EXPECT_FALSE(is_loadable_weight_file("/m/ViT-L-14.pt"));
  // The whole file name has to fit; beginning with the loadable name is not enough.
  EXPECT_FALSE(is_loadable_weight_file("/m/ViT-B-32.pt.part"));
}

}  // namespace
}  // namespace lumatrove::vision
