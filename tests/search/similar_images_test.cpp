// The embedding cache (loading, skipping undecodable rows, reloading on a count change) and the
// similar-image engine (errors, exclusions, floor, limit, facts of the neighbours).
#include "lumatrove/search/similar_images.h"

#include <gtest/gtest.h>

#include "tests/search/log_capture.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/embedding_fixtures.h"

namespace lumatrove::search {
namespace {

using testing::at_cosine;
using testing::axis_vector;
using testing::kTestModel;
using testing::store_blob;
using testing::store_embedding;

// Each test gets its own catalog and its own cache, because gtest builds a new fixture object per
// test. The engines built in the tests take this same cache, so an entry loaded by one call can be
// met again by the next.
class EmbeddingStore : public ::testing::Test {
 protected:
  // Adds a JPEG file and stores its embedding under the given model, then returns the file id.
  // Passing another model name makes a row that lookups for kTestModel must not see.
  std::int64_t image(const std::vector<float>& embedding, const std::string& model = kTestModel) {
    testing::FileSpec spec;
    spec.mime_type = "image/jpeg";
    const std::int64_t id = catalog.add_file(spec);
    store_embedding(catalog.conn(), id, embedding, model);
    return id;
  }
  // Keeps the order of the results, so a comparison with a list of ids checks the ranking as well
  // as the membership.
  std::vector<std::int64_t> ids(const std::vector<SimilarImageResult>& results) {
    std::vector<std::int64_t> out;
    for (const auto& r : results) out.push_back(r.file_id);
    return out;
  }

  testing::CatalogFixture catalog;
  std::shared_ptr<EmbeddingCache> cache = std::make_shared<EmbeddingCache>();
};

TEST(DotProduct, MatchesAPlainSumAtEveryTailLength) {
  // The lengths lie on both sides of multiples of 16: shorter than 16, exactly 16, one more than
  // 16 and 32, and 512 = 32 * 16. Both whole blocks of 16 and leftovers are summed.
  for (const std::size_t n : {1u, 7u, 15u, 16u, 17u, 33u, 512u}) {
    SCOPED_TRACE(n);
    std::vector<float> a(n), b(n);
    double expected = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // The values of a repeat every 5 elements and those of b every 3, so a skipped or shifted
      // element changes the sum. All of them are multiples of 0.5, which floats hold exactly. For
      // n = 17 the first 15 products cancel to 0 and the last two add -1 and -1.5, giving -2.5.
      a[i] = static_cast<float>(i % 5) - 2.0f;
      b[i] = 0.5f + static_cast<float>(i % 3);
      expected += static_cast<double>(a[i]) * b[i];
    }
    EXPECT_NEAR(dot_product(a.data(), b.data(), n), expected, 1e-3);
  }
}

// Splitting the rows over threads must give exactly the one-thread scores, so that the order of
// neighbours (ties included) does not depend on the machine.
TEST(MatrixVector, EverySplitGivesTheOneThreadScores) {
  // Five rows are fewer than some of the thread counts below, and 10007 rows divide evenly by none
  // of the counts above one, so uneven and empty shares are both asked for.
  for (const std::size_t rows : {5u, 10007u}) {
    CacheEntry entry;
    entry.dimension = 24;
    // A fixed start and wrapping unsigned arithmetic give the same matrix on every machine.
    std::uint32_t state = 12345;
    for (std::size_t r = 0; r < rows; ++r) {
      entry.file_ids.push_back(static_cast<std::int64_t>(r + 1));
      for (std::size_t d = 0; d < entry.dimension; ++d) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 gives a value
        // from 0 up to but not including 1, so the entries lie in [-0.5, 0.5). Rows are appended
        // one after another, so the matrix is row by row.
        entry.matrix.push_back(static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
      }
    }
    std::vector<float> query(entry.dimension);
    // The query is a copy of the middle row (row 2 of 5, row 5003 of 10007), so the score of that
    // row is known: the query's dot product with itself.
    for (std::size_t d = 0; d < query.size(); ++d) query[d] = entry.row(rows / 2)[d];
    std::vector<float> one;
    matrix_vector(entry, query, one, 1);
    ASSERT_EQ(one.size(), rows);
    // Exact equality on floats: the matrix product has to end at the very value dot_product gives,
    // not one close to it.
    EXPECT_EQ(one[rows / 2], dot_product(query.data(), query.data(), query.size()));
    // Zero is a permitted count too, and must give the same scores as one thread.
    for (const std::size_t threads : {0u, 2u, 3u, 8u, 64u}) {
      SCOPED_TRACE(std::to_string(rows) + " rows on " + std::to_string(threads) + " threads");
      std::vector<float> split(3, 9.0f);  // stale contents are replaced
      matrix_vector(entry, query, split, threads);
      // Compares bit-for-bit equal scores, not near ones. The order in which one row is summed
      // must therefore not depend on where the rows are split.
      EXPECT_EQ(split, one);
    }
  }
}

TEST_F(EmbeddingStore, CacheHoldsOneModelSkippingUndecodableRowsButCountingThem) {
  const std::int64_t a = image(axis_vector(0));
  image(axis_vector(1), "Other/model");
  const std::int64_t bad = catalog.add_file();
  // Seven bytes are not a whole number of 4-byte floats, so this row cannot be decoded.
  store_blob(catalog.conn(), bad, Json::binary(std::vector<std::uint8_t>(7, 1)));
  const std::int64_t text = catalog.add_file();
  store_blob(catalog.conn(), text, "not bytes");
  const std::int64_t b = image(axis_vector(2));

  const auto entry = cache->get_or_load(catalog.conn(), kTestModel);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->model_name, kTestModel);
  // Row i of the matrix belongs to file_ids[i]. The two skipped rows leave no gap, so b is row 1
  // and its 1.0 sits at axis 2.
  EXPECT_EQ(entry->file_ids, (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(entry->dimension, 8u);
  // Counts a, bad, text and b, but not the other model's row. Were only the 2 decoded rows
  // counted, the entry could never match the table's 4 and would look outdated on each call.
  EXPECT_EQ(entry->row_count, 4);
  EXPECT_EQ(entry->row(1)[2], 1.0f);
  // A model without rows gives a null entry, not an empty one.
  EXPECT_FALSE(cache->get_or_load(catalog.conn(), "Absent/model"));
}

TEST_F(EmbeddingStore, CacheReloadsOnlyWhenTheModelsRowCountChanges) {
  const std::int64_t a = image(axis_vector(0));
  const auto first = cache->get_or_load(catalog.conn(), kTestModel);
  // Replaced in place: the count is unchanged, so the old matrix stays.
  store_embedding(catalog.conn(), a, axis_vector(3));
  // Compares the shared pointers, so it asks for the same entry object and not merely for equal
  // contents.
  EXPECT_EQ(cache->get_or_load(catalog.conn(), kTestModel), first);
  image(axis_vector(4), "Other/model");
  EXPECT_EQ(cache->get_or_load(catalog.conn(), kTestModel), first);

  cache->invalidate(kTestModel);
  const auto fresh = cache->get_or_load(catalog.conn(), kTestModel);
  // The inequality is meaningful because `first` still owns the old entry: its address cannot be
  // reused for the new one.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->row(0)[3], 1.0f);
  EXPECT_EQ(first->row(0)[0], 1.0f);  // a handed-out entry never changes

  image(axis_vector(5));
  const auto grown = cache->get_or_load(catalog.conn(), kTestModel);
  // The count went from 1 to 2, so the new row appears without a call to invalidate.
  EXPECT_EQ(grown->rows(), 2u);
  // Without a name the call drops the entries whatever their model, kTestModel's included.
  cache->invalidate();
  EXPECT_NE(cache->get_or_load(catalog.conn(), kTestModel), grown);
}

TEST_F(EmbeddingStore, EngineErrorsForMissingSeedsAndModels) {
  const std::int64_t plain = catalog.add_file();
  const std::int64_t other = image(axis_vector(0), "Other/model");
  SimilarImageEngine engine(cache);
  // The seeds are a file with no embedding, a file with one under another model only, and an id no
  // file has. The message names the model only where the caller chose one.
  const struct {
    std::int64_t seed;
    std::optional<std::string> model;
    std::string error;
  } cases[] = {
      {plain, std::nullopt, "No embedding for file_id " + std::to_string(plain)},
      {other, std::string(kTestModel),
       "No embedding for file_id " + std::to_string(other) + " with model " + kTestModel},
      {424242, std::nullopt, "No embedding for file_id 424242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto [results, meta] = engine.find_similar(catalog.conn(), c.seed, 24, 0.0, c.model);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(meta, Json({{"error", c.error}}));
  }
}

// A catalog that refuses the read answers the error and leaves the failure's kind in the log.
TEST_F(EmbeddingStore, EngineLogsTheCatalogErrorItAnswers) {
  const std::int64_t seed = image(axis_vector(0));
  catalog.conn().execute("DROP TABLE vision_embeddings");
  SimilarImageEngine engine(cache);
  lumatrove::testing::LogCapture log;
  const auto [results, meta] = engine.find_similar(catalog.conn(), seed, 24, 0.0, std::nullopt);
  EXPECT_TRUE(results.empty());
  // The answer carries SQLite's own message after the engine's prefix, and no other key.
  EXPECT_EQ(meta, Json({{"error", "DB error resolving model: no such table: vision_embeddings"}}));
  // Only the start of the log line is pinned; what follows the colon is left open.
  EXPECT_NE(log.text().find("similar images: model lookup of seed file " + std::to_string(seed) +
                            " failed (an error answer): "),
            std::string::npos)
      << log.text();
}

TEST_F(EmbeddingStore, EngineRanksNeighboursAboveTheFloorAndNeverTheSeed) {
  const std::int64_t seed = image(axis_vector(0));
  const std::int64_t copy = image(axis_vector(0));
  const std::int64_t near = image(at_cosine(0.93, 2));
  const std::int64_t far = image(at_cosine(0.5, 3));
  image(at_cosine(-0.4, 4));  // a negative dot product counts as 0
  catalog.add_meta(near, {{"thumbnail_path", "/thumbs/near.jpg"}});
  SimilarImageEngine engine(cache);

  // With the default floor the image at 0.5 drops out, while the one at 0.93 stays.
  auto [results, meta] = engine.find_similar(catalog.conn(), seed);
  ASSERT_EQ(ids(results), (std::vector<std::int64_t>{copy, near})) << meta.dump();
  EXPECT_EQ(results[0].similarity, 1.0);
  // The vectors hold floats, and 0.93 as a float widened to double differs from the double 0.93.
  // This exact comparison holds only if the engine rounds its scores.
  EXPECT_EQ(results[1].similarity, 0.93);
  // The URL is built from the file id, not from the stored thumbnail path. A file without such a
  // path gets none.
  EXPECT_EQ(results[1].thumbnail_url, "/thumbnail/" + std::to_string(near));
  EXPECT_FALSE(results[0].thumbnail_url);
  EXPECT_EQ(results[0].mime_type, "image/jpeg");
  EXPECT_EQ(results[0].size_bytes, 100);
  EXPECT_FALSE(results[0].filename.empty());
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  // The key order is part of the check, so meta has to keep the order in which its keys were
  // added.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"elapsed_ms", "cache_load_ms", "compute_ms", "cache_size",
                                      "candidates_above_threshold", "model_name"}));
  // The cache size includes the seed itself: seed, copy, near, far and the image with the negative
  // product.
  EXPECT_EQ(meta["cache_size"], 5);
  EXPECT_EQ(meta["candidates_above_threshold"], 2);
  EXPECT_EQ(meta["model_name"], kTestModel);

  // A floor of 0 admits every other image up to the limit; the limit counts after the floor.
  std::tie(results, meta) = engine.find_similar(catalog.conn(), seed, 3, 0.0);
  EXPECT_EQ(ids(results), (std::vector<std::int64_t>{copy, near, far}));
  // The limit of 3 cuts the list but not this count. The fourth candidate is the negative image,
  // whose score of 0 still meets a floor of 0.
  EXPECT_EQ(meta["candidates_above_threshold"], 4);
  // A floor exactly at a stored similarity keeps it.
  std::tie(results, meta) = engine.find_similar(catalog.conn(), seed, 24, 0.5);
  EXPECT_EQ(ids(results).back(), far);
}

TEST_F(EmbeddingStore, EngineMetaForNothingAtTheFloorAndForNoLimit) {
  const std::int64_t seed = image(axis_vector(0));
  image(at_cosine(0.2, 1));
  SimilarImageEngine engine(cache);
  auto [results, meta] = engine.find_similar(catalog.conn(), seed, 24, 0.9);
  EXPECT_TRUE(results.empty());
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  // When no image reaches the floor, meta has no load or compute times and no model name.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"elapsed_ms", "cache_size", "candidates_above_threshold"}));
  EXPECT_EQ(meta["candidates_above_threshold"], 0);
  // With a limit of 0 the answer is an empty object, without even a timing, although the image at
  // 0.2 would pass this floor.
  std::tie(results, meta) = engine.find_similar(catalog.conn(), seed, 0, 0.0);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(meta, Row::object());
}

TEST_F(EmbeddingStore, EngineLeavesOutAFileWhoseRowIsGoneWhileCached) {
  const std::int64_t seed = image(axis_vector(0));
  const std::int64_t gone = image(at_cosine(0.95, 1));
  const std::int64_t kept = image(at_cosine(0.9, 2));
  SimilarImageEngine engine(cache);
  // This call fills the cache with all three embeddings before the file row is deleted.
  ASSERT_EQ(engine.find_similar(catalog.conn(), seed).first.size(), 2u);
  // With foreign keys off, deleting the file leaves its embedding row behind. The model's row
  // count stays the same, so the cached matrix stays in use.
  catalog.conn().execute("PRAGMA foreign_keys = OFF");
  catalog.conn().execute("DELETE FROM files WHERE id = ?", {gone});
  catalog.conn().commit();
  const auto [results, meta] = engine.find_similar(catalog.conn(), seed);
  EXPECT_EQ(ids(results), (std::vector<std::int64_t>{kept}));
  // Candidates are counted from the scores, so the deleted file still counts here though it is
  // missing from the results.
  EXPECT_EQ(meta["candidates_above_threshold"], 2);
}

}  // namespace
}  // namespace lumatrove::search
