// The launch's vision decision over the vision subsystem's probes.
#include "lumatrove/launcher/vision_decision.h"

#include <gtest/gtest.h>

#include "lumatrove/vision/model_cache.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::launcher {
namespace {

// Checks that the auto setting keeps vision off while the model cache is empty and turns it on
// once a model file is there, given that libtorch and CLIP are built in.
TEST(VisionDecisionTest, AutoFollowsTheModelCacheWithTheBuiltInComponents) {
  ASSERT_TRUE(component_built_in("libtorch"));
  ASSERT_TRUE(component_built_in("clip"));
  EXPECT_FALSE(component_built_in("tensorflow"));
  EXPECT_TRUE(vision_missing_deps().empty());

  testing::TempDir dir;
  // Points the cache at the empty temporary folder, so models already on the machine cannot sway
  // the result.
  testing::ScopedEnv cache(vision::kVisionCacheEnv, dir.path().c_str());
  EXPECT_EQ(vision_model_cache_dirs().front(), dir.path());
  EXPECT_EQ(decide_vision("auto").reason,
            "off (model not downloaded yet; start with --vision on to allow the one-time "
            "download)");
  dir.write("open_clip_model.safetensors", "x");
  // The capitals and the trailing space show that the setting is trimmed and compared without
  // case.
  const VisionDecision decision = decide_vision("AUTO ");
  EXPECT_TRUE(decision.enable);
  EXPECT_EQ(decision.reason, "auto-enabled (runtime available)");
}

}  // namespace
}  // namespace lumatrove::launcher
