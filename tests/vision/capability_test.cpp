// The vision capability report: the state rule, platform wording, catalog counts and the payload.
#include "lumatrove/vision/capability.h"
#include "lumatrove/util/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"

namespace lumatrove::vision {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// These lists are named constants because the Case rows below hold them by reference; a temporary
// list written in a row would be gone before the loop reads it.
const std::vector<std::string> kNone{};
const std::vector<std::string> kNoRuntime{"libtorch"};

TEST(RuntimeStateTest, FirstMatchingRuleWins) {
  struct Case {
    const char* what;
    bool enabled;
    const char* load_state;
    bool provider;
    const std::vector<std::string>& missing;
    bool cached;
    const char* expected;
  };
  // A ready load state together with a provider wins over a missing runtime or missing weights.
  // Without that, the missing part is reported even when vision is off or still loading. With
  // everything present, the answer is "disabled" when vision is off, "failed" after a failed load,
  // and otherwise "loading", which also covers a ready state that has no provider yet.
  const std::vector<Case> cases = {
      {"off with everything present", false, "disabled", false, kNone, true, "disabled"},
      {"off without the runtime", false, "disabled", false, kNoRuntime, true, "deps_unavailable"},
      {"off without weights", false, "disabled", false, kNone, false, "model_unavailable"},
      {"loading without weights", true, "loading", false, kNone, false, "model_unavailable"},
      {"loaded without weights on disk", true, "ready", true, kNone, false, "ready"},
      {"loaded while a probe says absent", true, "ready", true, kNoRuntime, true, "ready"},
      {"asked for, load state disabled", true, "disabled", false, kNone, true, "loading"},
      {"ready without a provider", true, "ready", false, kNone, true, "loading"},
      {"load failed", true, "failed", false, kNone, true, "failed"},
      {"provider given but still loading", true, "loading", true, kNone, true, "loading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runtime_state(c.enabled, c.load_state, c.provider, c.missing, c.cached), c.expected);
  }
}

TEST(GuidanceTest, NamesTheMachineThePlatformWay) {
  // Only these two states are checked for a machine name; the "disabled" text further down has
  // none.
  for (const char* state : {"model_unavailable", "failed"}) {
    SCOPED_TRACE(state);
    EXPECT_THAT(guidance_text(state, Platform::macos), HasSubstr(" on this Mac"));
    EXPECT_THAT(guidance_text(state, Platform::windows), HasSubstr(" on this PC"));
    for (Platform other : {Platform::linux, Platform::other}) {
      EXPECT_THAT(guidance_text(state, other), HasSubstr(" on this computer"));
      EXPECT_THAT(guidance_text(state, other), Not(HasSubstr("Mac")));
    }
  }
  EXPECT_EQ(guidance_text("failed", Platform::macos),
            "Vision could not start on this Mac. The rest of Lumatrove works normally; the log "
            "file has details.");
  EXPECT_EQ(guidance_text("disabled", Platform::linux),
            "Vision search is turned off. The rest of Lumatrove works normally.");
}

// A provider whose model name can be made to throw through the fails flag. The embeddings are
// empty because the report tests look only at its name.
class NamedProvider : public VisionProvider {
 public:
  EmbeddingBlob embed_image(const std::filesystem::path&) override { return {}; }
  EmbeddingBlob embed_text(const std::string&) override { return {}; }
  std::string model_name() const override {
    if (fails) throw RuntimeError("no name");
    return "ViT-B-32/openai";
  }
  int embedding_dimension() const override { return 512; }
  bool fails = false;
};

// Builds probes with fixed answers, so the report does not depend on what is installed here.
// Turning the runtime off hides libtorch alone and every other name is still found, which is why
// the missing list later holds exactly one entry.
CapabilityProbes probes(bool runtime, bool cached) {
  CapabilityProbes p;
  p.find_spec = [runtime](const std::string& name) { return runtime || name != "libtorch"; };
  p.model_cached_fn = [cached] { return cached; };
  // The return type is spelled out because the two return statements have different types, which a
  // lambda cannot deduce.
  p.model_cache_dir_fn = [cached]() -> std::optional<fs::path> {
    if (cached) return fs::path("/models/clip");
    return std::nullopt;
  };
  p.model_bundled_fn = [] { return false; };
  p.platform = Platform::linux;
  return p;
}

TEST(CapabilitySnapshotTest, MembersInOrderWithDefaults) {
  CapabilityInputs in;
  in.disabled_reason = "off (disabled with --vision off)";
  const Row doc = capability_snapshot(in, probes(true, true));
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // ElementsAre checks order as well as presence, so adding, removing or moving a member of the
  // report means changing this list too.
  EXPECT_THAT(
      keys, ElementsAre("schema", "state", "guidance", "enabled", "provider_loaded", "deps_missing",
                        "model_cached", "model_cache_dir", "model_bundled", "current_model",
                        "error", "disabled_reason", "catalogue", "enrichment"));
  EXPECT_EQ(doc["schema"], "lumatrove.vision-capability/1");
  EXPECT_EQ(doc["state"], "disabled");
  EXPECT_EQ(doc["disabled_reason"], "off (disabled with --vision off)");
  EXPECT_EQ(doc["model_cache_dir"], "/models/clip");
  EXPECT_EQ(doc["deps_missing"], Json::array());
  // No connection was given, so the catalogue is null, whereas enrichment is filled with a
  // complete default object even without a status.
  EXPECT_TRUE(doc["catalogue"].is_null());
  EXPECT_EQ(doc["enrichment"], Json::parse(R"({"available": false, "running": false,
      "paused": false, "total_embedded": 0, "last_error": null, "last_completed_at": null})"));
}

TEST(CapabilitySnapshotTest, InputsAndProbesShapeTheReport) {
  CapabilityInputs off;
  const Row no_runtime = capability_snapshot(off, probes(false, true));
  EXPECT_EQ(no_runtime["state"], "deps_unavailable");
  EXPECT_EQ(no_runtime["deps_missing"], Json::array({"libtorch"}));

  CapabilityInputs ready;
  ready.enabled = true;
  ready.load_state = "ready";
  // Set on purpose to show that the reason is dropped from the report once vision is enabled.
  ready.disabled_reason = "ignored while vision is asked for";
  ready.provider = std::make_shared<NamedProvider>();
  // The status leaves out "available", yet the report below has it as true: being given a status
  // is what sets it.
  ready.enrichment_status = Row{{"running", true}, {"total_embedded", 12}, {"last_error", "x"}};
  // The weights are reported as not cached, but the state is still "ready" because a loaded
  // provider counts for more.
  const Row doc = capability_snapshot(ready, probes(true, false));
  EXPECT_EQ(doc["state"], "ready");
  EXPECT_EQ(doc["current_model"], "ViT-B-32/openai");
  EXPECT_TRUE(doc["disabled_reason"].is_null());
  EXPECT_TRUE(doc["model_cache_dir"].is_null());
  EXPECT_EQ(doc["enrichment"]["available"], true);
  EXPECT_EQ(doc["enrichment"]["running"], true);
  EXPECT_EQ(doc["enrichment"]["total_embedded"], 12);
  EXPECT_EQ(doc["enrichment"]["last_error"], "x");

  // Both the model name and the cache probe throw here. Neither error may escape the snapshot: the
  // name becomes null and the cached flag false.
  auto nameless = std::make_shared<NamedProvider>();
  nameless->fails = true;
  ready.provider = nameless;
  CapabilityProbes throwing = probes(true, true);
  // The explicit bool is needed because a body that only throws would be deduced as returning
  // void.
  throwing.model_cached_fn = []() -> bool { throw RuntimeError("unreadable"); };
  const Row failing = capability_snapshot(ready, throwing);
  EXPECT_TRUE(failing["current_model"].is_null());
  EXPECT_EQ(failing["model_cached"], false);
}

class CatalogueSnapshot : public ::testing::Test {
 protected:
  // `count` eligible images, the first `embedded` with an embedding of `model`.
  void add_images(int count, int embedded, const std::string& model = "ViT-B-32/openai") {
    // next_ keeps counting across calls, so paths stay unique when a test adds images more than
    // once.
    for (int i = 0; i < count; ++i) {
      testing::FileSpec spec;
      // The upper-case extension must still count as an image, or the eligible totals below would
      // not add up.
      spec.path = "/photos/img-" + std::to_string(next_++) + ".JPG";
      spec.status = "extracted";
      const std::int64_t id = catalog_.add_file(spec);
      if (i < embedded) {
        catalog_.conn().execute(
            "INSERT INTO vision_embeddings (file_id, model_name, embedding, created_at) "
            "VALUES (?, ?, ?, '2026-01-01T00:00:00Z')",
            {id, model, Json::binary({0, 0, 128, 63})});
      }
    }
    catalog_.conn().commit();
  }
  testing::CatalogFixture catalog_;
  int next_ = 0;
};

TEST_F(CatalogueSnapshot, CountsMissingAndPartialForTheCurrentModel) {
  struct Case {
    int embedded;
    int missing;
    bool partial;
  };
  // Missing is eligible minus embedded, so 4 of 10 leaves 6. Partial needs some but not all images
  // embedded, hence false for both 0 and 10.
  for (const Case& c : {Case{4, 6, true}, Case{0, 10, false}, Case{10, 0, false}}) {
    SCOPED_TRACE(c.embedded);
    // Embeddings go before files because their file_id refers to rows of that table.
    catalog_.conn().execute("DELETE FROM vision_embeddings");
    catalog_.conn().execute("DELETE FROM files");
    catalog_.conn().commit();
    add_images(10, c.embedded);
    const Row snap = catalogue_snapshot(catalog_.conn(), std::string("ViT-B-32/openai"));
    EXPECT_EQ(snap["eligible_images"], 10);
    EXPECT_EQ(snap["total_embeddings"], c.embedded);
    EXPECT_EQ(snap["current_model_embeddings"], c.embedded);
    EXPECT_EQ(snap["missing_current_model"], c.missing);
    EXPECT_EQ(snap["partial"], c.partial);
    EXPECT_EQ(snap["has_embeddings"], c.embedded > 0);
  }
}

TEST_F(CatalogueSnapshot, OtherModelsCountAsMissingUnlessNoModelIsNamed) {
  // Two of three images have an embedding, but of another model. Asked about the named model, none
  // count and all 3 are missing. Without a name, embeddings of whatever model count, leaving 3 - 2
  // = 1 missing.
  add_images(3, 2, "RN50/openai");
  const Row named = catalogue_snapshot(catalog_.conn(), std::string("ViT-B-32/openai"));
  EXPECT_EQ(named["total_embeddings"], 2);
  EXPECT_EQ(named["current_model_embeddings"], 0);
  EXPECT_EQ(named["missing_current_model"], 3);
  const Row unnamed = catalogue_snapshot(catalog_.conn(), std::nullopt);
  EXPECT_TRUE(unnamed["current_model"].is_null());
  EXPECT_EQ(unnamed["current_model_embeddings"], 2);
  EXPECT_EQ(unnamed["missing_current_model"], 1);
  EXPECT_EQ(unnamed["partial"], true);
}

TEST_F(CatalogueSnapshot, ADatabaseErrorGivesTheDefaults) {
  add_images(2, 1);
  // Dropping the table makes the count fail. The two images are still in files, yet the eligible
  // count is expected to be 0 as well: an error resets all the counts, not just those that need
  // the lost table, and only the model name is kept.
  catalog_.conn().execute("DROP TABLE vision_embeddings");
  catalog_.conn().commit();
  const Row snap = catalogue_snapshot(catalog_.conn(), std::string("ViT-B-32/openai"));
  EXPECT_EQ(snap["total_embeddings"], 0);
  EXPECT_EQ(snap["eligible_images"], 0);
  EXPECT_EQ(snap["current_model"], "ViT-B-32/openai");

  CapabilityInputs in;
  in.conn = &catalog_.conn();
  // A connection is enough to get a catalogue object, even when reading from it fails; null is
  // left for the case without a connection.
  EXPECT_TRUE(capability_snapshot(in, probes(true, true))["catalogue"].is_object());
}

}  // namespace
}  // namespace lumatrove::vision
