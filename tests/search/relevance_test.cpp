/*
 * Tests the check that a known picture ranks high enough for a given query. A fixture names the
 * query, the target file and the lowest rank allowed; run_known_target_test runs an engine and
 * returns a verdict with readable diagnostics. One test uses the default engine on seeded data,
 * another a scripted engine that forces the failures. The last audits term coverage per file.
 */
#include "lumatrove/search/relevance.h"

#include <gtest/gtest.h>

#include "lumatrove/util/json.h"
#include "tests/benchmark/fake_engine.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::search {
namespace {

// Seeding again must reuse the rows: the ids stay equal and both tables still hold six entries.
// Otherwise duplicates could compete with the target for rank 1.
TEST(KnownTarget, SeededTwiceKeepsIdsAndTheOrdinaryEngineRanksTheTargetFirst) {
  lumatrove::testing::CatalogFixture catalog;
  const auto ids = seed_known_target_fixture(catalog.conn(), kVisualSceneFixture);
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids.front().first, "target_full_scene.jpg");
  const auto again = seed_known_target_fixture(catalog.conn(), kVisualSceneFixture);
  EXPECT_TRUE(ids == again);
  EXPECT_EQ(catalog.conn().scalar("SELECT COUNT(*) FROM fts_index").get<std::int64_t>(), 6);
  EXPECT_EQ(catalog.conn()
                .scalar("SELECT COUNT(*) FROM files WHERE path LIKE '/fixture/%'")
                .get<std::int64_t>(),
            6);

  const auto engine = build_default_engine();
  const KnownTargetTestResult result =
      run_known_target_test(*engine, catalog.conn(), kVisualSceneFixture);
  EXPECT_TRUE(result.passed) << result.diagnostics;
  EXPECT_EQ(result.target_rank, 1);
  EXPECT_EQ(result.summary(),
            "[PASS] 'man in orange shirt drinking coffee' \u2192 target='target_full_scene.jpg' at "
            "rank #1 (max allowed: #1)");
  EXPECT_NE(result.diagnostics.find("\u2190 TARGET"), std::string::npos);
}

// The scripted answer puts the target second while the fixture allows only rank 1, so the run
// fails and lists the file above it. Nothing needs seeding.
TEST(KnownTarget, TooLowAndNotFoundDiagnoses) {
  lumatrove::testing::CatalogFixture catalog;
  benchmark::testing::ScriptedEngine engine;
  KnownTargetFixture fixture{"q", "want.jpg", "scene", {}, 1};
  engine.answer("q", {"other.jpg", "want.jpg"});
  const auto low = run_known_target_test(engine, catalog.conn(), fixture);
  EXPECT_FALSE(low.passed);
  EXPECT_EQ(low.target_rank, 2);
  EXPECT_NE(low.diagnostics.find("DIAGNOSIS: 1 file(s) ranked above the target:\n  other.jpg  "
                                 "coverage=0%  boost=1.00  score=1.0000"),
            std::string::npos)
      << low.diagnostics;

  // This query has no scripted answer, so the target is missing, which is diagnosed differently
  // from a low rank.
  fixture.query = "nothing";
  const auto lost = run_known_target_test(engine, catalog.conn(), fixture);
  EXPECT_NE(lost.summary().find("NOT FOUND"), std::string::npos);
  EXPECT_NE(lost.diagnostics.find("Actual rank  : NOT FOUND"), std::string::npos);
  EXPECT_NE(lost.diagnostics.find("DIAGNOSIS: Target file was not found in results at all."),
            std::string::npos);
}

// Only cup matches the first file, giving 1 of 2 = 50%. The unknown id 999 still gets a row, with
// a made-up name and every term missing, so the audit lines up with the ids passed in.
TEST(KnownTarget, TermAuditOfAMissingFile) {
  lumatrove::testing::CatalogFixture catalog;
  const auto ids = seed_known_target_fixture(catalog.conn(), kVisualSceneFixture);
  const auto audit = per_query_term_audit(catalog.conn(), "orange cup", {ids.at("IMG_4823.jpg"), 999});
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].matched_terms, std::vector<std::string>{"cup"});
  EXPECT_EQ(audit[0].coverage_pct, 50.0);
  EXPECT_EQ(audit[1].filename, "file_999");
  EXPECT_EQ(audit[1].missing_terms, (std::vector<std::string>{"orange", "cup"}));
  EXPECT_EQ(audit[1].coverage_pct, 0.0);
}

}  // namespace
}  // namespace lumatrove::search
