// Tests of the score calibrators and the calibrating fusion engine.
#include "lumatrove/search/calibration.h"

#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"
#include "tests/support/search_stubs.h"

namespace lumatrove::search {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using lumatrove::testing::StubProvider;
using lumatrove::testing::StubVision;

// Flattens a score map into pairs so that a test can check the iteration order as well as the
// values; the calibrated order later decides ties.
std::vector<std::pair<std::int64_t, double>> entries(const FileScores& scores) {
  return {scores.begin(), scores.end()};
}

// Runs each strategy on one provider's scores while a second provider sits beside it, and checks
// values, order and that the input is left alone.
TEST(CalibratorTest, EachStrategyTransformsEveryProviderOnItsOwn) {
  struct Case {
    const char* label;
    std::shared_ptr<ScoreCalibrationStrategy> calibrator;
    FileScores input;
    std::vector<std::pair<std::int64_t, double>> expected;  // in the calibrated map's order
  };
  // Z-scores are shifted so the lowest becomes 0: for 0.2, 0.4, 0.6 the mean is 0.4 and the
  // population deviation 0.1633, giving -1.2247, 0, 1.2247 and then 0, 1.2247, 2.4495. RRF gives 1
  // / (k + rank) with k = 60 by default, so the first rank earns 1/61. Borda gives the best of n
  // files n points and the last one 1. Tied raw scores still take successive ranks, in provider
  // order.
  const std::vector<Case> cases = {
      {"zscore spread",
       std::make_shared<ZScoreCalibrator>(),
       {{1, 0.2}, {2, 0.4}, {3, 0.6}},
       {{1, 0.0}, {2, 1.2247}, {3, 2.4495}}},
      {"zscore keeps provider order",
       std::make_shared<ZScoreCalibrator>(),
       {{5, 0.6}, {4, 0.2}, {6, 0.4}},
       {{5, 2.4495}, {4, 0.0}, {6, 1.2247}}},
      {"zscore single id unchanged", std::make_shared<ZScoreCalibrator>(), {{1, 0.7}}, {{1, 0.7}}},
      {"zscore equal scores",
       std::make_shared<ZScoreCalibrator>(),
       {{1, 0.5}, {2, 0.5}},
       {{1, 0.0}, {2, 0.0}}},
      {"rrf ties in provider order",
       std::make_shared<RRFCalibrator>(),
       {{1, 0.9}, {2, 0.3}, {3, 0.3}},
       {{1, 1.0 / 61}, {2, 1.0 / 62}, {3, 1.0 / 63}}},
      {"rrf reorders by raw score",
       std::make_shared<RRFCalibrator>(10.0),
       {{1, 0.2}, {2, 0.8}},
       {{2, 1.0 / 11}, {1, 1.0 / 12}}},
      {"borda",
       std::make_shared<BordaCalibrator>(),
       {{1, 0.9}, {2, 0.3}, {3, 0.3}},
       {{1, 3.0}, {2, 2.0}, {3, 1.0}}},
      {"borda reorders by raw score",
       std::make_shared<BordaCalibrator>(),
       {{7, 0.1}, {8, 0.5}},
       {{8, 2.0}, {7, 1.0}}},
      {"rrf empty", std::make_shared<RRFCalibrator>(), {}, {}},
      {"borda empty", std::make_shared<BordaCalibrator>(), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProviderScoreMaps input;
    // "ocr" goes in before "filename", so finding it at the front of the output proves insertion
    // order; sorted names would put it second.
    input.insert_or_assign("ocr", c.input);
    input.insert_or_assign("filename", FileScores{{42, 1.0}});
    const ProviderScoreMaps before = input;
    const ProviderScoreMaps out = c.calibrator->calibrate(input);
    EXPECT_EQ(input, before) << "input changed";
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front().first, "ocr");
    const auto got = entries(out.at("ocr"));
    // Stops the test on a length mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.expected[i].first) << "position " << i;
      // The z-scores are written to four decimals, so an exact match would fail. The tolerance
      // still tells neighbouring RRF ranks apart: 1/61 and 1/62 differ by about 0.00026.
      EXPECT_NEAR(got[i].second, c.expected[i].second, 1e-4) << "position " << i;
    }
  }
}

TEST(CalibratorTest, NamesMatchTheCommandLineChoices) {
  for (const char* name : {"zscore", "rrf", "borda"}) {
    SCOPED_TRACE(name);
    const auto calibrator = make_calibrator(name);
    ASSERT_TRUE(calibrator);
    EXPECT_EQ(calibrator->name(), name);
  }
  // Names match by exact case, and an unknown or empty name yields a null pointer instead of a
  // default calibrator, so callers have to test the result.
  EXPECT_EQ(make_calibrator("ZScore"), nullptr);
  EXPECT_EQ(make_calibrator(""), nullptr);
}

// Gives each test a fresh catalog with three files, whose ids the tests use as keys in the stub
// providers' scores. A score for an id without a catalog row cannot become a result.
class CalibratedEngineTest : public ::testing::Test {
 protected:
  CalibratedEngineTest() {
    a = file("/vol/default/a.txt", "text/plain", 10);
    b = file("/vol/default/b.jpg", "image/jpeg", 20);
    // Stored without a MIME type, so the catalog also holds a row where that column is missing.
    c = file("/vol/default/c.pdf", std::nullopt, 30);
  }
  std::int64_t file(const std::string& path, std::optional<std::string> mime, std::int64_t size) {
    FileSpec spec;
    spec.path = path;
    spec.mime_type = std::move(mime);
    spec.size_bytes = size;
    spec.status = "extracted";
    return cat.add_file(spec);
  }
  SearchRequest request(const std::string& query) {
    SearchRequest r;
    r.query = query;
    return r;
  }

  CatalogFixture cat;
  std::int64_t a = 0, b = 0, c = 0;
};

TEST_F(CalibratedEngineTest, BordaFusionNormalisesSortsAndBuildsResultsFromRawScores) {
  auto filename = std::make_shared<StubProvider>("filename", FileScores{{a, 0.2}, {b, 0.9}});
  // 9999 has no row in the catalog. It still takes part in the ranking of this provider, which is
  // why a earns 2 Borda points here and not 1.
  auto ocr = std::make_shared<StubProvider>("ocr", FileScores{{a, 1.0}, {9999, 0.5}});
  CalibratedFusionEngine engine({filename, ocr}, SearchWeights{},
                                std::make_shared<BordaCalibrator>());
  EXPECT_EQ(engine.calibration_name(), "borda");
  const auto results = engine.search(cat.conn(), request("report"));
  // Borda: filename b=2, a=1 (x1.0); ocr a=2, 9999=1 (x0.9). Sums a=2.8, b=2.0, 9999=0.9; the
  // unknown id is dropped after the cut.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].file_id, a);
  // The best sum is scaled to 1.0 and the others are divided by it.
  EXPECT_DOUBLE_EQ(results[0].score, 1.0);
  EXPECT_EQ(results[0].matched_sources, (std::vector<std::string>{"filename", "ocr"}));
  // Explanations receive the provider's raw score, 0.2, and not the Borda points, so their text
  // stays in the provider's own scale. They follow the order in which the providers were given.
  EXPECT_EQ(results[0].explanations[0], filename->explain("report", a, 0.2));
  EXPECT_EQ(results[0].explanations[1], ocr->explain("report", a, 1.0));
  EXPECT_EQ(results[0].mime_type, "text/plain");
  EXPECT_EQ(results[0].size_bytes, 10);
  EXPECT_EQ(results[0].path, "/vol/default/a.txt");
  EXPECT_EQ(results[0].filename, "a.txt");
  EXPECT_EQ(results[1].file_id, b);
  EXPECT_DOUBLE_EQ(results[1].score, 0.7143);  // 2.0 / 2.8 rounded to 4 places
  EXPECT_EQ(results[1].matched_sources, (std::vector<std::string>{"filename"}));
  EXPECT_FALSE(results[1].snippet);
  // The calibrated path leaves the score breakdown and the term details empty and the coverage
  // boost at its neutral 1.0.
  EXPECT_TRUE(results[1].per_provider_scores.empty());
  EXPECT_TRUE(results[1].term_details.empty());
  EXPECT_DOUBLE_EQ(results[1].coverage_boost, 1.0);
}

TEST_F(CalibratedEngineTest, TiesKeepFirstAppearanceAndLimitCutsWithoutOffset) {
  // Equal Borda points for b and c: b was added first (the provider listed it first).
  auto filename = std::make_shared<StubProvider>("filename", FileScores{{b, 0.5}, {c, 0.5}});
  auto ocr = std::make_shared<StubProvider>("ocr", FileScores{{a, 0.5}});
  CalibratedFusionEngine engine({filename, ocr}, SearchWeights{},
                                std::make_shared<ZScoreCalibrator>());
  // z-score: b and c both 0, a single id keeps 0.5 x 0.9 = 0.45.
  auto r = request("x");
  // Honouring this offset would skip past all three files and return an empty list.
  r.offset = 5;  // ignored
  const auto all = engine.search(cat.conn(), r);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].file_id, a);
  EXPECT_EQ(all[1].file_id, b);
  EXPECT_EQ(all[2].file_id, c);
  // The cut comes after sorting, so a and b stay and c, the later of the two tied files, drops
  // out.
  r.limit = 2;
  const auto page = engine.search(cat.conn(), r);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[1].file_id, b);
}

// A provider that throws costs only its own hits, and one that is switched off adds neither files
// nor source names.
TEST_F(CalibratedEngineTest, SwitchedOffAndFailingProvidersContributeNothing) {
  auto filename = std::make_shared<StubProvider>("filename", FileScores{{a, 1.0}});
  auto ocr = std::make_shared<StubProvider>("ocr", FileScores{{b, 1.0}});
  ocr->throws = true;
  auto vision = std::make_shared<StubVision>(FileScores{{c, 1.0}}, FileScores{{c, 0.5}});
  CalibratedFusionEngine engine({filename, ocr, vision}, SearchWeights{},
                                std::make_shared<RRFCalibrator>());
  auto r = request("x");
  r.enable_vision = false;
  const auto results = engine.search(cat.conn(), r);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].file_id, a);
  // One call shows that the provider was asked and its exception swallowed, and not that it was
  // skipped.
  EXPECT_EQ(ocr->calls, 1);
  for (const auto& result : results) {
    EXPECT_EQ(std::count(result.matched_sources.begin(), result.matched_sources.end(), "vision"),
              0);
  }
  // With vision on, the vision-only file appears and names its source.
  r.enable_vision = true;
  const auto with_vision = engine.search(cat.conn(), r);
  // a and c each rank first in their own provider's list, so both start from 1/61 before the
  // weights apply; b stays absent because ocr still throws.
  ASSERT_EQ(with_vision.size(), 2u);
  EXPECT_EQ(with_vision[1].matched_sources, (std::vector<std::string>{"vision"}));
}

TEST_F(CalibratedEngineTest, BlankQueryAndNoScoresGiveNothing) {
  auto filename = std::make_shared<StubProvider>("filename", FileScores{{a, 1.0}});
  CalibratedFusionEngine engine({filename}, SearchWeights{}, std::make_shared<BordaCalibrator>());
  EXPECT_TRUE(engine.search(cat.conn(), request("   ")).empty());
  // A blank query returns before any provider is asked.
  EXPECT_EQ(filename->calls, 0);
  auto empty = std::make_shared<StubProvider>("filename", FileScores{});
  CalibratedFusionEngine nothing({empty}, SearchWeights{}, std::make_shared<BordaCalibrator>());
  // With no scores at all there is no top sum to scale by, so the result is simply empty.
  EXPECT_TRUE(nothing.search(cat.conn(), request("x")).empty());
}

// A missing calibrator means the plain fusion path, compared here result by result with a
// SearchFusionEngine over the same providers.
TEST_F(CalibratedEngineTest, WithoutCalibratorItIsTheOrdinaryEngine) {
  auto filename = std::make_shared<StubProvider>("filename", FileScores{{a, 1.0}, {b, 0.5}});
  auto ocr = std::make_shared<StubProvider>("ocr", FileScores{{b, 1.0}, {c, 0.2}});
  CalibratedFusionEngine calibrated({filename, ocr});
  SearchFusionEngine plain({filename, ocr});
  EXPECT_EQ(calibrated.calibration_name(), "none");
  auto r = request("x");
  // The calibrating path ignores the offset, so a page that starts at 1 helps to show which path
  // ran.
  r.offset = 1;
  const auto got = calibrated.search(cat.conn(), r);
  const auto want = plain.search(cat.conn(), r);
  ASSERT_EQ(got.size(), want.size());
  // Two empty lists would pass the size check and skip the loop, proving nothing.
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].file_id, want[i].file_id);
    EXPECT_DOUBLE_EQ(got[i].score, want[i].score);
    // This breakdown is empty on the calibrating path, so equal maps also confirm that the
    // ordinary one was taken.
    EXPECT_EQ(got[i].per_provider_scores, want[i].per_provider_scores);
  }
}

}  // namespace
}  // namespace lumatrove::search
