// The model-cache folder list, the weight test of a folder and the weight-file search order.
#include "lumatrove/vision/model_cache.h"

#include <gtest/gtest.h>

#include "lumatrove/system/paths.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::vision {
namespace {

using testing::TempDir;

TEST(ModelCacheTest, FoldersComeInResolutionOrder) {
  TempDir dir;
  const fs::path home = dir / "home";
  // The environment is handed over as a value, so the variables of the process running the tests
  // play no part in the expected list.
  Env env{{"HOME", home.string()}, {kVisionCacheEnv, (dir / "cache").string()}};
  const std::vector<fs::path> dirs = model_cache_dirs(home, env);
  // None of these five folders has been created, so the list names places to look, not places
  // found.
  ASSERT_EQ(dirs.size(), 5u);  // no bundled folder in a development checkout
  EXPECT_EQ(dirs[0], dir / "cache");
  EXPECT_EQ(dirs[1], paths::app_support_dir(env, home) / "models" / "clip");
  EXPECT_EQ(dirs[2], home / ".cache" / "clip");
  EXPECT_EQ(dirs[3], home / ".cache" / "huggingface" / "hub");
  EXPECT_EQ(dirs[4], home / ".cache" / "torch" / "hub" / "checkpoints");

  // An empty value counts as unset: its entry goes and the other four stay.
  env[kVisionCacheEnv] = "";
  EXPECT_EQ(model_cache_dirs(home, env).size(), 4u);
  // A relative setting is made absolute, so the folder does not move with a later change of
  // working directory.
  env[kVisionCacheEnv] = "relative/cache";
  EXPECT_TRUE(model_cache_dirs(home, env)[0].is_absolute());
}

TEST(ModelCacheTest, BundledFolderIsListedOnlyWhenItExists) {
  TempDir dir;
  EXPECT_FALSE(bundled_model_dir(dir.path()));
  fs::create_directories(dir / "lumatrove/models/clip");
  EXPECT_EQ(bundled_model_dir(dir.path()), dir / "lumatrove/models/clip");
}

TEST(ModelCacheTest, DirHasModelLooksOneLevelForWeightsOrAClipHubFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;  // a trailing "/" makes a folder
    bool expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"safetensors", {"model.safetensors"}, true},
      {"upper-case .PT", {"ViT-B-32.PT"}, true},
      {"bin", {"open_clip_pytorch_model.bin"}, true},
      {"hub folder of a CLIP model", {"models--timm--vit_base_patch32_clip_224.openai/"}, true},
      {"hub folder of another model", {"models--bert-base/"}, false},
      {"weights one level down only", {"sub/model.safetensors"}, false},
      {"other files", {"readme.txt", "model.onnx"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, so entries of one case cannot make the next one pass.
    TempDir dir;
    for (const std::string& entry : c.entries) {
      if (entry.ends_with("/")) {
        fs::create_directories(dir / entry);
      } else {
        dir.write(entry, "x");
      }
    }
    EXPECT_EQ(dir_has_model(dir.path()), c.expected);
  }
  // A folder that does not exist is answered with false, not with an exception.
  EXPECT_FALSE(dir_has_model("/nonexistent/lumatrove-model-folder"));
}

// The lookup runs anew on each call of find, so a test can write a file, search, write a better
// one and search again. The tests below rely on nothing being remembered between calls.
class CachedModelFile : public ::testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }
  Env env() const { return {{"HOME", home().string()}, {kVisionCacheEnv, cache().string()}}; }
  fs::path cache() const { return dir_ / "cache"; }
  fs::path clip_cache() const { return home() / ".cache" / "clip"; }
  std::optional<fs::path> find() const { return find_cached_model_file(home(), env()); }
  TempDir dir_;
};

TEST_F(CachedModelFile, NothingAnywhereGivesNothingAndTheUserFolder) {
  EXPECT_FALSE(find());
  EXPECT_FALSE(model_available(home(), env()));
  EXPECT_FALSE(find_cached_model_dir(home(), env()));
  // With no model found, the provider is still given a folder: the user's own, even though it does
  // not exist yet.
  EXPECT_EQ(resolve_provider_cache_dir(home(), env()), user_model_dir(env(), home()));
}

TEST_F(CachedModelFile, EarlierFolderWinsAndItsFolderIsTheProviderCache) {
  // The file in the later folder is written first and found, which shows that it loses afterwards
  // to the cache folder by order and not because it was overlooked.
  dir_.write("home/.cache/clip/ViT-B-32.pt", "x");
  EXPECT_EQ(find(), clip_cache() / "ViT-B-32.pt");
  dir_.write("cache/open_clip_model.safetensors", "x");
  EXPECT_EQ(find(), cache() / "open_clip_model.safetensors");
  EXPECT_EQ(find_cached_model_dir(home(), env()), cache());
  EXPECT_EQ(resolve_provider_cache_dir(home(), env()), cache());
}

// Every file written here outranks the ones before it, so the answer must change at each step:
// sorted name, preferred name one folder down, preferred name at the top.
TEST_F(CachedModelFile, PreferredNamesComeFirstThenTheFirstSortedWeightFile) {
  dir_.write("cache/b.safetensors", "x");
  dir_.write("cache/a.safetensors", "x");
  EXPECT_EQ(find(), cache() / "a.safetensors");
  // A preferred name in a subfolder beats an ordinary weight file at the top, so names are
  // compared before depth.
  dir_.write("cache/nested/open_clip_model.safetensors", "x");
  EXPECT_EQ(find(), cache() / "nested" / "open_clip_model.safetensors");
  dir_.write("cache/open_clip_model.safetensors", "x");  // the top folder is searched first
  EXPECT_EQ(find(), cache() / "open_clip_model.safetensors");
}

// Pickled files other than the pinned weight archive are refused by the loader, so they never
// hide a loadable file; they are answered, in the same order, only when nothing loadable exists.
TEST_F(CachedModelFile, RefusedFilesAreSkippedWhileALoadableOneExists) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a .pt in an earlier folder",
       {"cache/ViT-L-14.pt", "home/.cache/clip/open_clip_model.safetensors"},
       "home/.cache/clip/open_clip_model.safetensors"},
      {"the preferred .bin beside a sorted .safetensors",
       {"cache/open_clip_pytorch_model.bin", "cache/z.SAFETENSORS"},
       "cache/z.SAFETENSORS"},
      {"a .bin sorting first", {"cache/a.bin", "cache/b.safetensors"}, "cache/b.safetensors"},
      {"a .pt in the hub folder",
       {"cache/" + std::string(kOpenaiHubFolder) + "/ViT-L-14.pt",
        "cache/deeper/open_clip_model.safetensors"},
       "cache/deeper/open_clip_model.safetensors"},
      {"only refused files: the first by the search order",
       {"home/.cache/clip/a.bin", "cache/nested/open_clip_pytorch_model.bin", "cache/b.bin"},
       "cache/nested/open_clip_pytorch_model.bin"},
      {"the pinned archive is loadable, first in its folder",
       {"cache/ViT-B-32.pt", "cache/a.safetensors", "home/.cache/clip/open_clip_model.safetensors"},
       "cache/ViT-B-32.pt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's folder is shared by all cases, so both trees are cleared before the files of
    // the next case are written.
    fs::remove_all(dir_.path() / "cache");
    fs::remove_all(dir_.path() / "home");
    for (const std::string& file : c.files) dir_.write(file, "x");
    EXPECT_EQ(find(), dir_ / c.expected);
  }
}

TEST_F(CachedModelFile, TheOpenAiHubFolderIsSearchedBeforeItsParent) {
  // This archive is loadable and lies directly in the cache folder, so it would be found if the
  // hub folder inside did not come first.
  dir_.write("cache/ViT-B-32.pt", "x");
  const fs::path snapshot =
      cache() / kOpenaiHubFolder / "snapshots" / "abc" / "open_clip_model.safetensors";
  // The helper is given a path relative to the temporary folder, hence the conversion from the
  // full path that is compared below.
  dir_.write(fs::relative(snapshot, dir_.path()).string(), "x");
  EXPECT_EQ(find(), snapshot);
}

}  // namespace
}  // namespace lumatrove::vision
