// The CLIP module's loader (finding, refusing, the OpenMP environment) and the model through the
// module: failures inside it reach the program as the program's own exception types.
#include "lumatrove/vision/clip_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <typeinfo>

#include "lumatrove/vision/clip_model.h"
#include "lumatrove/vision/dependencies.h"
#include "tests/support/temp_dir.h"
#include "tests/vision/tiny_clip.h"

namespace lumatrove::vision {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

// A refused load must return a null api together with a one-line error naming the cause.
TEST(ClipModuleLoader, RefusesWhatIsNotAModuleOfThisBuild) {
  TempDir dir;
  const fs::path junk = dir.write("junk/lumatrove-clip.so", "not a shared object");
  const fs::path absent = dir / "absent/lumatrove-clip.so";
  struct Case {
    std::string name;
    // Paths offered to the loader in this order. The second case puts an absent file before the
    // junk one and expects the junk path in the error, so an absent candidate must not end the
    // search.
    std::vector<fs::path> candidates;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"nothing there", {absent}, "lumatrove-clip.so is not in " + absent.parent_path().string()},
      {"not a shared object", {absent, junk}, junk.string()},
      {"another build's table",
       {LUMATROVE_FAKE_CLIP_MODULE},
       "built for another version of this program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClipModuleLoad load = load_clip_module(c.candidates);
    EXPECT_EQ(load.api, nullptr);
    EXPECT_THAT(load.error, HasSubstr(c.error_part));
    // The message has to stay on one line, even where its text includes a reason from the system's
    // loader.
    EXPECT_EQ(load.error.find('\n'), std::string::npos);
  }
}

TEST(ClipModuleLoader, LeavesAnOpenMpWaitPolicyThatIsSet) {
  {
    // With the variable unset at the start, the PASSIVE read below can come only from
    // prepare_openmp_environment(). Each half has its own block, so this guard is gone before the
    // next one is made.
    ScopedEnv unset("OMP_WAIT_POLICY", nullptr);
    prepare_openmp_environment();
    EXPECT_STREQ(std::getenv("OMP_WAIT_POLICY"), "PASSIVE");
  }
  {
    ScopedEnv active("OMP_WAIT_POLICY", "ACTIVE");
    prepare_openmp_environment();
    EXPECT_STREQ(std::getenv("OMP_WAIT_POLICY"), "ACTIVE");
  }
}

TEST(ClipModuleLoader, BuiltModuleLoadsAndCountsAsPresent) {
  if (!component_present("libtorch")) GTEST_SKIP() << "built without the vision runtime";
  const ClipModuleLoad load = load_clip_module(clip_module_candidates());
  // Must be an assertion that stops the test: the next line dereferences api.
  ASSERT_NE(load.api, nullptr) << load.error;
  EXPECT_EQ(load.api->abi_version, kClipModuleAbiVersion);
  // The process's own load agrees with the probe.
  EXPECT_NE(clip_module(), nullptr);
  // Asked again after the loads above, since loading the module must not change what counts as
  // present.
  EXPECT_TRUE(component_present("libtorch"));
  EXPECT_TRUE(component_present("clip"));
}

// Gives each test a tiny weights file in its own temporary folder. A skip in SetUp keeps the test
// body from running, so the bodies can assume the runtime is there.
class ModelThroughModule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!component_present("libtorch")) GTEST_SKIP() << "built without the vision runtime";
    weights_ = testing::write_tiny_model(dir_.path());
  }

  // The byte offset where a weight file's tensor data begins.
  static std::uint64_t data_start(const fs::path& weights) {
    std::ifstream in(weights, std::ios::binary);
    unsigned char bytes[8] = {};
    in.read(reinterpret_cast<char*>(bytes), 8);
    std::uint64_t length = 0;
    // A safetensors file opens with the header length as 8 little-endian bytes, so the highest
    // byte is shifted in first. Bytes 0x10, 0x02 and six zeros give 0x0210 = 528, and the data
    // starts at 8 + 528 = 536.
    for (int i = 7; i >= 0; --i) length = (length << 8) | bytes[i];
    return 8 + length;
  }

  TempDir dir_;
  fs::path weights_;
};

TEST_F(ModelThroughModule, FailuresInsideTheModuleKeepTheirTypeAndMessage) {
  const ClipConfig config = testing::tiny_config();
  const std::string first_tensor = clip_parameter_shapes(config).front().first;
  // A separate copy, because the first case truncates it; the shape case after it needs weights_
  // whole.
  const fs::path cut = testing::write_tiny_model(dir_ / "cut");
  struct Case {
    std::string name;
    // The work is wrapped in a function so that it throws inside the loop's try block, not while
    // the table is built.
    std::function<void()> call;
    // type_info cannot be copied, hence the reference; the objects typeid yields live until the
    // program ends.
    const std::type_info& type;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"weights cut short after the header was read",
       [&] {
         const SafetensorsFile file(cut);
         // The order matters: the header is read while the file is whole, then the file is cut
         // exactly where the data begins. Opening succeeds, and the failure comes when the first
         // tensor's data is read.
         fs::resize_file(cut, data_start(cut));
         ClipModel::load(file, config);
       },
       typeid(SafetensorsError),
       "damaged safetensors file " + cut.string() + ": " + first_tensor + " data cut short"},
      {"weights of another shape",
       [&] {
         ClipConfig wider = config;
         // The file was written for the tiny configuration's text width, so the shapes disagree
         // although the file itself is sound.
         wider.text_width = 48;
         ClipModel::load(SafetensorsFile(weights_), wider);
       },
       typeid(ValueError), "weights do not match the model: "},
      {"a token row of the wrong length",
       [&] {
         // Random weights suffice here, since the input is rejected for its length: 3 ids instead
         // of context_length.
         auto model = ClipModel::with_random_weights(config, 1);
         model->encode_texts({std::vector<std::int64_t>(3, 0)});
       },
       typeid(ValueError), "a token row does not have the model's context length"},
      {"an image of the wrong size",
       [&] {
         auto model = ClipModel::with_random_weights(config, 1);
         model->encode_images({PreparedImage(12, 0.0f)});
       },
       typeid(ValueError), "a prepared image has the wrong size for this model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
      // Caught by reference to the base, typeid gives the exact thrown type, so a plain Error or a
      // subclass of the expected type fails. Exceptions outside the Error family escape the catch
      // and fail the test.
      EXPECT_EQ(typeid(e), c.type) << typeid(e).name();
      // Compared as a prefix, because the shape message goes on with details after its colon.
      EXPECT_THAT(std::string(e.what()), ::testing::StartsWith(c.message));
    }
  }
}

TEST_F(ModelThroughModule, LoadedModelEmbedsWithTheFileShape) {
  const ClipConfig config = testing::tiny_config();
  const std::unique_ptr<ClipModel> model = ClipModel::load(SafetensorsFile(weights_), config);
  EXPECT_EQ(model->config().text_width, config.text_width);
  const std::vector<std::int64_t> row(static_cast<std::size_t>(config.context_length), 1);
  const auto features = model->encode_texts({row, row});
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0].size(), static_cast<std::size_t>(config.embed_dim));
  // The same row twice in one batch must give the same features, within rounding; Pointwise also
  // requires equal lengths.
  EXPECT_THAT(features[1], ::testing::Pointwise(::testing::FloatNear(1e-5f), features[0]));
}

}  // namespace
}  // namespace lumatrove::vision
