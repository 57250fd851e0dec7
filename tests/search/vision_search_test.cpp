// The vision search provider over stored embeddings, with and without the shared cache: skip
// reasons, counted facts, floor, normalisation and the candidate budget.
#include "lumatrove/search/vision_search.h"

#include <gtest/gtest.h>

#include <functional>

#include "lumatrove/search/fusion.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/embedding_fixtures.h"

namespace lumatrove::search {
namespace {

using testing::at_cosine;
using testing::axis_vector;
using testing::FakeVision;
using testing::kTestModel;
using testing::store_blob;
using testing::store_embedding;

// Every case runs on the cache path (true) and on the row-by-row path (false).
class VisionSearch : public ::testing::TestWithParam<bool> {
 protected:
  // The returned file id is the key the searches report under. The default model is the one the
  // fake's queries are matched against, so passing another name stores an embedding that the
  // search sees but can't compare.
  std::int64_t image(const std::vector<float>& embedding, const std::string& model = kTestModel) {
    const std::int64_t id = catalog.add_file();
    store_embedding(catalog.conn(), id, embedding, model);
    return id;
  }
  // Each call builds a new provider, with its own new cache on the cached path, so no cached
  // embedding passes from one provider to the next. All of them share the fixture's fake, which is
  // why a test may alter vision->raw after this call and see the next search change. With no floor
  // given, the provider's default applies.
  VisionSearchProvider provider(std::optional<double> floor = std::nullopt) {
    return VisionSearchProvider(vision, floor,
                                GetParam() ? std::make_shared<EmbeddingCache>() : nullptr);
  }
  SearchRequest request(std::int64_t limit = 50) {
    SearchRequest r;
    r.query = "harbour at dusk";
    r.limit = limit;
    return r;
  }

  testing::CatalogFixture catalog;
  // Held by shared pointer so that a test can change how the fake answers while a provider is
  // using it, or replace it to start from a clean state.
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
};

// The generator turns the bool into a suffix, so a failing test's name tells which of the two
// paths broke.
INSTANTIATE_TEST_SUITE_P(CachedAndRows, VisionSearch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cached" : "Rows"; });

// last_status can be read before any search and then says "not_attempted". A search without a
// vision object still counts as attempted; it returns an empty result and leaves the reason in the
// status instead of throwing.
TEST_P(VisionSearch, WithoutAProviderNothingIsAttemptedBeyondTheCheck) {
  VisionSearchProvider none(nullptr, std::nullopt, std::make_shared<EmbeddingCache>());
  EXPECT_EQ(none.last_status["skip_reason"], "not_attempted");
  EXPECT_TRUE(none.search(catalog.conn(), request()).empty());
  EXPECT_EQ(none.last_status["attempted"], true);
  EXPECT_EQ(none.last_status["provider_loaded"], false);
  EXPECT_EQ(none.last_status["skip_reason"], "provider_unavailable");
}

// Both stored files have similarity 0.1, which is under the default floor. They must exist even
// for the failure cases, since an empty table would give a different skip reason.
TEST_P(VisionSearch, SkipReasonsOfEmptyResults) {
  image(at_cosine(0.1, 1));
  image(at_cosine(0.1, 2));
  // The lambdas reach the fake through the fixture, so they act on whichever object vision points
  // to when they run. A blob holds four bytes per value: 2047 bytes is no whole number of values
  // and counts as a failed embedding, while 64 bytes is a valid query of 16 values that can't be
  // compared with the stored 8.
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* reason;
  } cases[] = {
      {"embedding fails", [&] { vision->fail = true; }, "query_embed_failed"},
      {"2047 bytes", [&] { vision->raw = vision::EmbeddingBlob(2047, 0); }, "query_embed_failed"},
      {"empty embedding", [&] { vision->raw = vision::EmbeddingBlob{}; }, "query_embed_failed"},
      {"wider query", [&] { vision->raw = vision::EmbeddingBlob(64, 0); },
       "embeddings_incompatible"},
      {"all below the floor", [] {}, "no_candidates_above_threshold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This has to come before arrange(), otherwise the failure or raw blob set by the previous
    // case would still be in force.
    vision = std::make_shared<FakeVision>();
    c.arrange();
    auto p = provider();
    EXPECT_TRUE(p.search(catalog.conn(), request()).empty());
    EXPECT_EQ(p.last_status["skip_reason"], c.reason);
    EXPECT_EQ(p.last_status["ok"], false);
    EXPECT_EQ(p.last_status["provider_loaded"], true);
  }
  // The last case left the fake unaltered, so this run again ends below the floor. It shows that
  // the facts are filled in even when nothing is returned: both rows were compared, neither
  // passed. The exact comparisons with 0.1 depend on the status holding rounded scores.
  auto p = provider();
  p.search(catalog.conn(), request());
  EXPECT_EQ(p.last_status["above_threshold"], 0);
  EXPECT_EQ(p.last_status["raw_candidates"], 2);
  EXPECT_EQ(p.last_status["score_min"], 0.1);
  EXPECT_EQ(p.last_status["score_max"], 0.1);
  EXPECT_EQ(p.last_status["model"], kTestModel);
  EXPECT_EQ(p.last_status["query_dim"], 8);
  EXPECT_EQ(p.last_status["embed_ok"], true);

  // The same provider is searched again with a wider query, 64 / 4 = 16 values, and both stored
  // rows move to incompatible_dim. The query is therefore embedded anew on each search.
  vision->raw = vision::EmbeddingBlob(64, 0);
  p.search(catalog.conn(), request());
  EXPECT_EQ(p.last_status["incompatible_dim"], 2);
  EXPECT_EQ(p.last_status["query_dim"], 16);
}

TEST_P(VisionSearch, EmptyTablesAndOtherModelsAreTold) {
  auto p = provider();
  p.search(catalog.conn(), request());
  EXPECT_EQ(p.last_status["skip_reason"], "no_vision_data");
  EXPECT_FALSE(p.last_status.contains("stored_models"));

  // The provider has already searched the empty table, so on the cached path this also checks that
  // rows added later are noticed.
  image(axis_vector(0), "Old/model");
  image(axis_vector(0), "Old/model");
  image(axis_vector(0), "Older/model");
  p.search(catalog.conn(), request());
  EXPECT_EQ(p.last_status["skip_reason"], "no_embeddings_for_model");
  EXPECT_EQ(p.last_status["searchable_embeddings"], 0);
  // Because each inner list starts with a string, this literal is a JSON object keyed by model
  // name, not an array of pairs. from_record below turns it into a vector of pairs.
  EXPECT_EQ(p.last_status["stored_models"], Json({{"Old/model", 2}, {"Older/model", 1}}));
  const VisionRunStatus run = VisionRunStatus::from_record(p.last_status);
  EXPECT_TRUE(run.attempted && run.provider_loaded && run.embed_ok);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.skip_reason, "no_embeddings_for_model");
  EXPECT_EQ(run.stored_models, (std::vector<std::pair<std::string, std::int64_t>>{
                                   {"Old/model", 2}, {"Older/model", 1}}));
}

// Two of the four files pass the default floor, which lies above 0.10 and no higher than 0.20. The
// best score becomes 1.0 and the other is divided by it: 0.20 / 0.30 = 0.6667. The unscaled values
// stay available in last_raw_similarity.
TEST_P(VisionSearch, ScoresAreNormalisedToTheBestAndRawSimilaritiesKept) {
  const std::int64_t high = image(at_cosine(0.30, 1));
  const std::int64_t low = image(at_cosine(0.20, 2));
  const std::int64_t negative = image(at_cosine(-0.5, 3));
  image(at_cosine(0.10, 4));
  auto p = provider();
  const FileScores scores = p.search(catalog.conn(), request());
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores.front().first, high);
  EXPECT_DOUBLE_EQ(scores.at(high), 1.0);
  EXPECT_NEAR(scores.at(low), 0.6667, 1e-4);
  EXPECT_NEAR(p.last_raw_similarity.at(high), 0.30, 1e-6);
  EXPECT_NEAR(p.last_raw_similarity.at(low), 0.20, 1e-6);
  EXPECT_EQ(p.last_status["ok"], true);
  EXPECT_TRUE(p.last_status["skip_reason"].is_null());
  EXPECT_EQ(p.last_status["returned"], 2);
  EXPECT_EQ(p.last_status["above_threshold"], 2);
  EXPECT_EQ(p.last_status["searchable_embeddings"], 4);
  // The range covers every compared embedding, not just the returned ones, and a negative
  // similarity counts as 0. The file at -0.5 therefore sets the minimum, not the one at 0.10.
  EXPECT_EQ(p.last_status["score_min"], 0.0);
  EXPECT_EQ(p.last_status["score_max"], 0.3);
  const VisionRunStatus run = VisionRunStatus::from_record(p.last_status);
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.skip_reason, std::nullopt);
  EXPECT_EQ(run.model, kTestModel);
  EXPECT_GT(run.query_dim.value_or(0), 0);
  EXPECT_EQ(run.returned, 2);
  EXPECT_EQ(run.searchable_embeddings, 4);
  EXPECT_EQ(run.score_min, 0.0);
  EXPECT_EQ(run.score_max, 0.3);
  EXPECT_TRUE(run.stored_models.empty());

  // A floor of 0 keeps every compared embedding, a negative dot product at 0.
  auto open = provider(0.0);
  const FileScores all = open.search(catalog.conn(), request());
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(*all.find(negative), 0.0);
}

TEST_P(VisionSearch, TheBudgetCutsReturnsButNotRawSimilarities) {
  // The similarities run from 0.2 to 0.2 + 499 * 0.001 = 0.699, so all 500 pass the default floor
  // and only the budget can limit the result.
  for (int i = 0; i < 500; ++i) image(at_cosine(0.2 + i * 0.001, 1 + i % 7));
  auto p = provider();
  const FileScores scores = p.search(catalog.conn(), request(50));  // budget 4 x 50
  EXPECT_EQ(scores.size(), 200u);
  EXPECT_EQ(p.last_raw_similarity.size(), 500u);
  // "returned" is counted after the budget cut and "above_threshold" before it, so their
  // difference, 300 here, is the number of matches the budget dropped.
  EXPECT_EQ(p.last_status["returned"], 200);
  EXPECT_EQ(p.last_status["above_threshold"], 500);
}

// Two kinds of unusable row are told apart: a value that is not a blob is malformed, while a
// readable blob of 12 bytes, or 3 values, merely has the wrong dimension. Neither is compared, so
// raw_candidates is 1, yet all three rows count as searchable. One bad row doesn't stop the good
// one from being found.
TEST(VisionSearchRows, MalformedAndMisSizedRowsAreCountedApart) {
  testing::CatalogFixture catalog;
  const std::int64_t good = catalog.add_file();
  store_embedding(catalog.conn(), good, at_cosine(0.5, 1));
  store_blob(catalog.conn(), catalog.add_file(), "text, not bytes");
  store_blob(catalog.conn(), catalog.add_file(), Json::binary(std::vector<std::uint8_t>(12, 0)));
  VisionSearchProvider p(std::make_shared<FakeVision>());
  const FileScores scores = p.search(catalog.conn(), SearchRequest{});
  EXPECT_EQ(scores.size(), 1u);
  EXPECT_EQ(p.last_status["malformed"], 1);
  EXPECT_EQ(p.last_status["incompatible_dim"], 1);
  EXPECT_EQ(p.last_status["raw_candidates"], 1);
  EXPECT_EQ(p.last_status["searchable_embeddings"], 3);
}

TEST(VisionSearchText, ExplainsAndClaimsFullCoverageWithoutReading) {
  VisionSearchProvider p;
  EXPECT_EQ(p.explain("red kite", 1, 0.456),
            "Vision embedding matched 'red kite' (similarity 0.46)");
  testing::CatalogFixture catalog;
  // The catalog is empty, so file 1 doesn't exist and the answer can come only from the query
  // text. Every word is reported as matched, and the phrases are the pairs of neighbouring words.
  const TermMatchDetail d = p.term_match_detail("red kite flying", 1, catalog.conn());
  EXPECT_EQ(d.provider, "vision");
  EXPECT_EQ(d.matched_terms, (std::vector<std::string>{"red", "kite", "flying"}));
  EXPECT_TRUE(d.missing_terms.empty());
  EXPECT_EQ(d.phrases_matched, (std::vector<std::string>{"red kite", "kite flying"}));
  EXPECT_EQ(d.match_field, "vision_embedding");
  EXPECT_FALSE(d.raw_text_snippet);
}

// Neither the path nor any other stored text contains "lighthouse", so the embedding alone can
// bring this file into the results. The engine also hands on the status and raw similarities of
// the vision run.
TEST(VisionSearchEngine, TheDefaultEngineRanksVisualMatchesAsTheSixthSource) {
  testing::CatalogFixture catalog;
  testing::FileSpec spec;
  spec.path = "/vol/default/IMG_0001.jpg";
  spec.mime_type = "image/jpeg";
  const std::int64_t id = catalog.add_file(spec);
  store_embedding(catalog.conn(), id, at_cosine(0.4, 1));
  auto vision = std::make_shared<FakeVision>();
  auto engine = build_default_engine(std::make_shared<VisionSearchProvider>(
      vision, std::nullopt, std::make_shared<EmbeddingCache>()));
  SearchRequest r;
  r.query = "lighthouse";
  const auto results = engine->search(catalog.conn(), r);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].file_id, id);
  EXPECT_EQ(results[0].matched_sources, (std::vector<std::string>{"vision"}));
  EXPECT_EQ(engine->last_vision_status()["ok"], true);
  EXPECT_NEAR(*engine->last_vision_raw_similarity().find(id), 0.4, 1e-6);
}

}  // namespace
}  // namespace lumatrove::search
