// Tests of the weak-visual gate and the merging of repeated result rows.
#include "lumatrove/search/weak_visual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumatrove/search/result_dedupe.h"

namespace lumatrove::search {
namespace {

// The inner braces make matched_sources a JSON array with one element. A bare string there would
// not count as a vision-only row, as the tests below show.
Json vision(double raw) {
  return {{"matched_sources", {"vision"}}, {"raw_similarity", raw}};
}

// A value counts only if it is a finite JSON number. Null, a bool, a numeric string, infinity and
// NaN all read as absent, so they can't distort the page's best or mark a row as weak. A row that
// is not an object is answered the same way, without an exception.
TEST(WeakVisualTest, RawSimilarityReadsOnlyFiniteNumbers) {
  EXPECT_EQ(raw_similarity_of(vision(0.3)), 0.3);
  EXPECT_EQ(raw_similarity_of({{"raw_similarity", nullptr}}), std::nullopt);
  EXPECT_EQ(raw_similarity_of({{"raw_similarity", true}}), std::nullopt);
  EXPECT_EQ(raw_similarity_of({{"raw_similarity", "0.3"}}), std::nullopt);
  EXPECT_EQ(raw_similarity_of({{"raw_similarity", std::numeric_limits<double>::infinity()}}),
            std::nullopt);
  EXPECT_EQ(raw_similarity_of({{"raw_similarity", std::nan("")}}), std::nullopt);
  EXPECT_EQ(raw_similarity_of(Json::array()), std::nullopt);
  // Vision-only means a list holding "vision" and nothing else. A second source, a plain string or
  // a missing list all give false, which keeps the row out of reach of the gate.
  EXPECT_TRUE(is_vision_only(vision(0.1)));
  EXPECT_FALSE(is_vision_only({{"matched_sources", {"vision", "filename"}}}));
  EXPECT_FALSE(is_vision_only({{"matched_sources", "vision"}}));
  EXPECT_FALSE(is_vision_only(Json::object()));
}

TEST(WeakVisualTest, FloorAndDeltaWithTiesKept) {
  struct Case {
    const char* name;
    Json item;
    double top;
    bool weak;
  };
  // The defaults are a floor of 0.22 and a delta of 0.10. In the first case 0.31 - 0.10 = 0.21, so
  // only the floor rejects 0.21; in the second, 0.29 passes the floor but is under 0.40 - 0.10.
  // The tie at 0.30 needs a tolerance in the comparison: in doubles, 0.4 - 0.1 comes out slightly
  // above 0.3, and a plain less-than would drop the row.
  const std::vector<Case> cases = {
      {"below the floor", vision(0.21), 0.31, true},
      {"more than delta below the best", vision(0.29), 0.40, true},
      {"exactly top minus delta", vision(0.30), 0.40, false},
      {"exactly at the floor", vision(0.22), 0.25, false},
      {"lexical source keeps it",
       {{"matched_sources", {"vision", "filename"}}, {"raw_similarity", 0.05}},
       0.4,
       false},
      {"no raw similarity",
       {{"matched_sources", {"vision"}}, {"raw_similarity", nullptr}},
       0.4,
       false},
      {"sources not a list", {{"matched_sources", "vision"}, {"raw_similarity", 0.01}}, 0.4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_weak_visual(c.item, c.top), c.weak);
  }
  // Each part can be switched off.
  EXPECT_FALSE(is_weak_visual(vision(0.21), 0.25, std::nullopt));
  // With the delta off, only the floor decides: 0.21 is under 0.22 and weak, while 0.29 in the
  // next check is kept although it lies 0.11 below the best.
  EXPECT_TRUE(is_weak_visual(vision(0.21), 0.25, 0.22, std::nullopt));
  EXPECT_FALSE(is_weak_visual(vision(0.29), 0.40, 0.22, std::nullopt));
}

TEST(WeakVisualTest, PartitionUsesTheWholePagesBestAndKeepsOrder) {
  // A lexical result raises the top to 0.50, so vision-only results below 0.40 go.
  const std::vector<Json> page = {
      {{"file_id", 1}, {"matched_sources", {"filename"}}, {"raw_similarity", 0.50}},
      {{"file_id", 2}, {"matched_sources", {"vision"}}, {"raw_similarity", 0.45}},
      {{"file_id", 3}, {"matched_sources", {"vision"}}, {"raw_similarity", 0.39}},
      {{"file_id", 4}, {"matched_sources", {"vision"}}},
      {{"file_id", 5}, {"matched_sources", {"vision"}}, {"raw_similarity", 0.10}},
  };
  // File 2 at 0.45 is within reach of the best and stays. File 3 passes the floor but not the 0.40
  // cutoff, and file 5 fails both. File 4 has no raw value to judge, so it is kept.
  const auto parts = partition_weak_visual(page);
  ASSERT_EQ(parts.retained.size(), 3u);
  ASSERT_EQ(parts.set_aside.size(), 2u);
  EXPECT_EQ(parts.retained[1]["file_id"], 2);
  EXPECT_EQ(parts.retained[2]["file_id"], 4);
  EXPECT_EQ(parts.set_aside[0]["file_id"], 3);
  EXPECT_EQ(parts.set_aside[1]["file_id"], 5);
  // Comparing the dumped text also fixes the order of the keys, which a comparison of JSON values
  // may not.
  EXPECT_EQ(parts.meta.dump(),
            R"({"policy":"abs+rel","abs_floor":0.22,"rel_delta":0.1,"top_raw_similarity":0.5,)"
            R"("suppressed_count":2})");
  // With both parts off nothing is set aside, but the keys stay in the metadata with null values,
  // so a reader needn't handle their absence.
  const auto off = partition_weak_visual(page, std::nullopt, std::nullopt);
  EXPECT_EQ(off.set_aside.size(), 0u);
  EXPECT_TRUE(off.meta["abs_floor"].is_null());
  EXPECT_EQ(top_raw_similarity({}), std::nullopt);
  // When even the best is below the floor, every vision-only result with a raw value goes.
  EXPECT_EQ(partition_weak_visual({vision(0.2), vision(0.1)}).set_aside.size(), 2u);
}

TEST(DedupeSearchResultsTest, RepeatsMergeIntoTheFirstPlace) {
  const std::vector<Json> page = {
      {{"file_id", 7},
       {"score", 0.60},
       {"score_pct", 60},
       {"matched_sources", {"filename"}},
       {"snippet", ""},
       {"per_provider_scores", {{"filename", 0.6}}}},
      {{"file_id", 9}, {"score", 0.70}},
      {{"file_id", "7"},
       {"score", 0.80},
       {"score_pct", 80},
       {"matched_sources", {"ocr", "filename"}},
       {"snippet", "first"},
       {"per_provider_scores", {{"filename", 0.5}, {"ocr", 0.8}}}},
      {{"file_id", 7}, {"score", 0.70}, {"snippet", "second"}, {"content_class", "photo"}},
  };
  // The count is of rows merged away, not of groups: four rows become two, so it is 2.
  const auto [rows, collapsed] = dedupe_search_results(page);
  EXPECT_EQ(collapsed, 2);
  ASSERT_EQ(rows.size(), 2u);
  // The string id "7" joins the number 7, and the first row's form of the id stays. The best score
  // wins with its percentage, so the later 0.70 doesn't lower 0.80. Sources are united in order of
  // first appearance, and each provider keeps its maximum: filename 0.6 over 0.5. The first
  // non-empty snippet fills the gap, and content_class is added because no earlier row had one.
  EXPECT_EQ(rows[0].dump(),
            R"({"file_id":7,"score":0.8,"score_pct":80,"matched_sources":["filename","ocr"],)"
            R"("snippet":"first","per_provider_scores":{"filename":0.6,"ocr":0.8},)"
            R"("content_class":"photo"})");
  EXPECT_EQ(rows[1]["file_id"], 9);
  // The caller's rows are unchanged.
  EXPECT_EQ(page[0]["score"], 0.60);
  EXPECT_EQ(page[0]["matched_sources"].size(), 1u);
}

TEST(DedupeSearchResultsTest, IdentityRules) {
  const std::vector<Json> page = {
      {{"file_id", 7}, {"path", "/a"}},
      {{"file_id", 8}, {"path", "/a"}},  // different file ids: both kept
      {{"path", "/b"}, {"drive_id", 1}},
      {{"path", "/b"}, {"drive_id", 2}},  // different drives: both kept
      {{"path", "/c"}},
      {{"file_id", 0}, {"path", "/c"}},  // no positive id: the path identity
      {{"file_id", true}, {"path", "/d"}},
      {{"file_id", -3}, {"path", "/d"}},
      Json::object(),
      Json::object(),  // no identity: never merged
      "text",
  };
  // Eleven rows become nine: the two "/c" rows merge, and so do the two "/d" rows. Neither true
  // nor -3 is accepted as a file id, so those two fall back to their path.
  const auto [rows, collapsed] = dedupe_search_results(page);
  EXPECT_EQ(collapsed, 2);
  EXPECT_EQ(rows.size(), 9u);
  // Ids and paths are separate kinds of identity, so file 7 never equals a path spelled "7".
  // Numeric strings are compared by value, which makes "007" the same as 7.
  EXPECT_FALSE(result_identity({{"file_id", 7}}) == result_identity({{"path", "7"}}));
  EXPECT_TRUE(result_identity({{"file_id", "007"}}) == result_identity({{"file_id", 7}}));
  EXPECT_EQ(dedupe_search_results({}).second, 0);
}

}  // namespace
}  // namespace lumatrove::search
