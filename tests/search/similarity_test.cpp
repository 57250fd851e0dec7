// Similarity providers, the registry, common neighbours of several seeds, and the threshold and
// relationship-band rules.
#include "lumatrove/search/similarity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/catalog_fixture.h"
#include "tests/support/embedding_fixtures.h"

namespace lumatrove::search {
namespace {

// Fixed neighbours per seed; a seed without an entry answers an error.
class ScriptedSimilarity : public SimilarityProvider {
 public:
  // Records the call before looking up the seed, so failed seeds are recorded too. Limit and floor
  // are only recorded, not applied: the scripted list comes back whole, and any cut seen in a test
  // was made by the caller.
  Neighbors find_neighbors(db::Connection&, std::int64_t seed, std::int64_t limit,
                           std::optional<double> floor) override {
    asked.push_back({seed, limit, floor});
    const auto it = neighbors.find(seed);
    if (it == neighbors.end())
      return {{}, Row({{"error", "no embedding for " + std::to_string(seed)}})};
    return {it->second, Row({{"seed", seed}})};
  }
  bool has_embedding(db::Connection&, std::int64_t) override { return true; }
  std::string model_name() const override { return "scripted"; }

  struct Ask {
    std::int64_t seed;
    std::int64_t limit;
    std::optional<double> floor;
  };
  std::map<std::int64_t, std::vector<SimilarNeighbor>> neighbors;
  std::vector<Ask> asked;
};

TEST(SimilarityThresholds, ResolveNamesAndNumbers) {
  // Names and numbers are trimmed, and names ignore case. Numbers outside 0 to 1 are clamped, so
  // 1.5 becomes 1.0 and -2 becomes 0.0. Text that is only partly a number, such as "0.9x", gives
  // no floor, as do "nan", blanks and unknown names.
  const std::vector<std::pair<std::optional<std::string>, std::optional<double>>> cases = {
      {"  Broad ", 0.7},     {"VERY_SIMILAR", 0.95},
      {"similar", 0.85},     {"0.9", 0.9},
      {"1.5", 1.0},          {"-2", 0.0},
      {" .25 ", 0.25},       {"tight", std::nullopt},
      {"   ", std::nullopt}, {std::nullopt, std::nullopt},
      {"nan", std::nullopt}, {"0.9x", std::nullopt},
  };
  for (const auto& [text, floor] : cases) {
    SCOPED_TRACE(text.value_or("<none>"));
    EXPECT_EQ(resolve_threshold(text), floor);
  }
  EXPECT_EQ(threshold_label(" Broad"), "Broad Match");
  EXPECT_EQ(threshold_label("tight"), "");
  EXPECT_EQ(threshold_label(std::nullopt), "");
  EXPECT_STREQ(kDefaultThresholdName, "similar");
  EXPECT_EQ(list_thresholds()[0],
            Json({{"name", "very_similar"}, {"label", "Very Similar"}, {"floor", 0.95}}));
}

TEST(SimilarityThresholds, BandsLabelEveryScore) {
  // Each band includes its lower bound: 0.98 is "exact", while the next double below it is already
  // "near". Scores are Json values, so a numeric string is read as its number, and null or other
  // text falls into the lowest band.
  const std::vector<std::pair<Json, std::string>> cases = {
      {0.98, "exact"},    {std::nextafter(0.98, 0.0), "near"},
      {0.92, "near"},     {0.85, "composition"},
      {0.80, "subject"},  {0.5, "semantic"},
      {-0.1, "semantic"}, {"not a number", "semantic"},
      {"0.99", "exact"},  {nullptr, "semantic"},
  };
  for (const auto& [score, slug] : cases) {
    SCOPED_TRACE(score.dump());
    EXPECT_EQ(classify_similarity(score).first, slug);
  }
  EXPECT_EQ(classify_similarity(0.93).second, "Near-duplicate");
  EXPECT_EQ(classify_similarity(0.5).second, "Similar");
  EXPECT_EQ(mode_floor(" Composition"), 0.85);
  // A floor of 0.0 is an answer of its own, distinct from the missing floor an unknown mode gives
  // below.
  EXPECT_EQ(mode_floor("semantic"), 0.0);
  EXPECT_EQ(mode_floor("tight"), std::nullopt);
  EXPECT_EQ(mode_floor(std::nullopt), std::nullopt);
}

TEST(SimilarityRegistry, SlugsResolveToTheirProvidersOrTheNullOne) {
  auto engine = std::make_shared<SimilarImageEngine>(std::make_shared<EmbeddingCache>());
  auto embedding = get_similarity_provider(" Embedding ", engine);
  // The raw pointer is valid only while `embedding` holds the provider.
  auto* backed = dynamic_cast<EmbeddingSimilarityProvider*>(embedding.get());
  ASSERT_TRUE(backed);
  EXPECT_EQ(backed->engine(), engine);  // the shared engine keeps its warm cache
  EXPECT_TRUE(
      dynamic_cast<EmbeddingSimilarityProvider*>(get_similarity_provider("openclip").get()));
  EXPECT_EQ(get_similarity_provider("null")->model_name(), "null");
  // A slug without a working backend still yields a provider, so callers get the null one and not
  // a null pointer.
  EXPECT_EQ(get_similarity_provider("dinov2")->model_name(), "null");

  // The registry outlives this test, so this expectation needs the slug put back at the end.
  // Otherwise a repeated run in the same process would find the last provider registered here.
  EXPECT_EQ(get_similarity_provider("SigLIP")->model_name(), "null");
  // Registration trims and lowercases the slug as the lookup does, so " SIGLIP" is found as
  // "siglip".
  register_provider(" SIGLIP", [](std::shared_ptr<SimilarImageEngine>) {
    return std::make_shared<ScriptedSimilarity>();
  });
  EXPECT_EQ(get_similarity_provider("siglip")->model_name(), "scripted");
  // A second registration replaces the first. The exception its factory throws does not reach the
  // caller, who gets the null provider.
  register_provider("siglip",
                    [](std::shared_ptr<SimilarImageEngine>) -> std::shared_ptr<SimilarityProvider> {
                      throw std::runtime_error("backend missing");
                    });
  EXPECT_EQ(get_similarity_provider("siglip")->model_name(), "null");
  // Leaves the slug as it started: a factory that makes nothing resolves to the null provider.
  register_provider("siglip", [](std::shared_ptr<SimilarImageEngine>) { return nullptr; });
  EXPECT_EQ(get_similarity_provider("siglip")->model_name(), "null");
}

TEST(SimilarityProviders, NullFindsNothingAndSaysWhy) {
  testing::CatalogFixture catalog;
  NullSimilarityProvider none;
  const auto [neighbors, meta] = none.find_neighbors(catalog.conn(), 1);
  EXPECT_TRUE(neighbors.empty());
  EXPECT_EQ(meta, Json({{"error", "No similarity provider available (no embeddings)."}}));
  EXPECT_FALSE(none.has_embedding(catalog.conn(), 1));
  // The null provider reports itself available although it finds nothing.
  EXPECT_TRUE(none.is_available());
}

TEST(SimilarityProviders, EmbeddingProviderPassesTheEngineThrough) {
  testing::CatalogFixture catalog;
  const std::int64_t seed = catalog.add_file();
  const std::int64_t near = catalog.add_file();
  const std::int64_t bare = catalog.add_file();
  testing::store_embedding(catalog.conn(), seed, testing::axis_vector(0));
  testing::store_embedding(catalog.conn(), near, testing::at_cosine(0.8, 1), "Other/model");
  EmbeddingSimilarityProvider provider;
  EXPECT_EQ(provider.model_name(), "openclip");
  // The question is not tied to a model: the only embedding of `near` belongs to another one.
  EXPECT_TRUE(provider.has_embedding(catalog.conn(), near));
  EXPECT_FALSE(provider.has_embedding(catalog.conn(), bare));
  // The seed's own model is used: the other model's embedding is no neighbour.
  auto [neighbors, meta] = provider.find_neighbors(catalog.conn(), seed, 24, 0.0);
  EXPECT_TRUE(neighbors.empty());
  // Gives `near` a second embedding, now under the seed's model. That model's row count grows from
  // 1 to 2, so the matrix cached by the search above is reloaded.
  testing::store_embedding(catalog.conn(), near, testing::at_cosine(0.8, 1));
  std::tie(neighbors, meta) = provider.find_neighbors(catalog.conn(), seed, 24, 0.0);
  EXPECT_EQ(neighbors, (std::vector<SimilarNeighbor>{{near, 0.8}}));
  EXPECT_EQ(meta["model_name"], testing::kTestModel);
}

TEST(CommonNeighbors, MeanSimilarityOverEverySeedWithSeedsLeftOut) {
  testing::CatalogFixture catalog;
  ScriptedSimilarity p;
  // The seeds list each other with the highest score and must still be left out. File 5 gets (0.9
  // + 0.8) / 2 = 0.85 and file 6 gets 0.7. File 7 passes the floor but is near seed 1 only, so it
  // is dropped.
  p.neighbors[1] = {{2, 0.99}, {5, 0.9}, {6, 0.7}, {7, 0.6}};
  p.neighbors[2] = {{1, 0.99}, {5, 0.8}, {6, 0.7}};
  const auto [common, meta] = find_common_neighbors(p, catalog.conn(), {1, 2}, 24, 0.5);
  EXPECT_EQ(common, (std::vector<SimilarNeighbor>{{5, 0.85}, {6, 0.7}}));
  EXPECT_EQ(meta, Json({{"seed_count", 2}, {"common_count", 2}}));
  ASSERT_EQ(p.asked.size(), 2u);
  // Each seed is asked for more neighbours than the caller's 24, because the limit can only be
  // applied once the lists have been intersected.
  EXPECT_EQ(p.asked[0].limit, 200);
  EXPECT_EQ(p.asked[0].floor, 0.5);

  const auto [cut, cut_meta] = find_common_neighbors(p, catalog.conn(), {1, 2}, 1);
  EXPECT_EQ(cut.size(), 1u);
  // Counts the common files before the limit of 1 cuts the list.
  EXPECT_EQ(cut_meta["common_count"], 2);
}

TEST(CommonNeighbors, FailingSeedsNoSeedsAndOneSeed) {
  testing::CatalogFixture catalog;
  ScriptedSimilarity p;
  p.neighbors[1] = {{5, 0.9}};
  p.neighbors[3] = {{6, 0.9}};
  // Seed 2 has no script and fails. One failing seed voids the whole answer, and meta names that
  // seed and its error.
  auto [none, meta] = find_common_neighbors(p, catalog.conn(), {1, 2});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(meta,
            Json({{"seed_count", 2}, {"error", "no embedding for 2"}, {"unresolved_seed", 2}}));

  std::tie(none, meta) = find_common_neighbors(p, catalog.conn(), {1, 3});
  EXPECT_TRUE(none.empty());
  // Both seeds resolve but share no neighbour, which is an empty result and not an error.
  EXPECT_EQ(meta, Json({{"seed_count", 2}, {"common_count", 0}}));

  std::tie(none, meta) = find_common_neighbors(p, catalog.conn(), {});
  EXPECT_EQ(meta, Json({{"error", "No seed images supplied."}}));

  // Clears the earlier calls so that asked[0] below is the call of the single seed.
  p.asked.clear();
  const auto [single, single_meta] = find_common_neighbors(p, catalog.conn(), {1}, 7, 0.3);
  EXPECT_EQ(single, p.neighbors[1]);
  // A single seed goes straight to the provider: its list and meta come back as they are, without
  // a seed count, and it is asked for the caller's own limit of 7.
  EXPECT_EQ(single_meta, Json({{"seed", 1}}));
  EXPECT_EQ(p.asked[0].limit, 7);
}

}  // namespace
}  // namespace lumatrove::search
