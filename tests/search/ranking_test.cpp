/*
 * Checks how results are re-scored and reordered when a query seems to want a certain kind of
 * media. build_ranking_preview multiplies each engine score by a factor chosen from the intent,
 * its confidence and the result's modality, and reports the order that would follow.
 * apply_ranking_mode returns a copy of the results in the adjusted order, or in engine order for
 * classic mode. Some tests pass a ready-made intent; others let the query text decide it.
 */
#include "lumatrove/search/ranking.h"

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"

namespace lumatrove::search {
namespace {

using Ids = std::vector<std::int64_t>;

SearchResult result(std::int64_t id, double score, std::optional<std::string> mime) {
  SearchResult r;
  r.file_id = id;
  r.filename = "f" + std::to_string(id);
  r.score = score;
  r.mime_type = std::move(mime);
  return r;
}

// Sets hint and confidence directly, so the factor tests do not depend on how query text is
// classified.
QueryIntent intent_of(const char* hint, const char* confidence) {
  QueryIntent i;
  i.modality_hint = hint;
  i.confidence = confidence;
  return i;
}

// The JPEG gets 0.7 * 1.5 = 1.05 and overtakes the PDF at 0.9 * 0.6 = 0.54. p.entries stays in
// engine order and carries the new place in preview_rank. preview_delta is the old rank minus the
// new one, so a positive value means the result moved up.
TEST(RankingPreview, VisualQueryLiftsTheImageAboveTheDocument) {
  const std::vector<SearchResult> engine = {result(1, 0.9, "application/pdf"),
                                            result(2, 0.7, "image/jpeg")};
  RankingPreview p = build_ranking_preview("red car", engine, intent_of("images", "high"));
  EXPECT_FALSE(p.conservative);
  EXPECT_NEAR(p.entries[0].preview_score, 0.54, 1e-12);
  EXPECT_NEAR(p.entries[1].preview_score, 1.05, 1e-12);
  EXPECT_EQ(p.entries[0].adjustment_reason, "text-only result for visual-scene query");
  EXPECT_EQ(p.entries[1].adjustment_reason, "matches visual-scene intent");
  EXPECT_EQ(p.entries[1].preview_rank, 1);
  EXPECT_EQ(p.entries[1].preview_delta, 1);
  EXPECT_EQ(p.entries[0].preview_delta, -1);
  EXPECT_EQ(p.entries[1].modality_match, true);
  EXPECT_EQ(p.original_order(), (Ids{1, 2}));
  EXPECT_EQ(p.preview_order(), (Ids{2, 1}));
  Json d = p.to_json();
  EXPECT_EQ(d["count"], 2);
  EXPECT_EQ(d["entries"][0]["file_id"], 2);  // entries listed in preview order
  EXPECT_EQ(d["entries"][0]["preview_score"], 1.05);
  EXPECT_EQ(d["entries"][0]["experimental"], true);
  EXPECT_EQ(d["note"], kRankingPreviewNote);
}

// Medium confidence halves the distance from 1.0: 1.25 instead of 1.5, and 0.8 instead of 0.6. In
// these cases only a text result for a visual query is lowered; other mismatches keep 1.0 and
// differ just in the reason. Low confidence and the mixed and unknown hints share the ambiguous
// reason.
TEST(RankingPreview, FactorTable) {
  struct Case {
    const char* hint;
    const char* confidence;
    const char* mime;
    double factor;
    const char* reason;
  } cases[] = {
      {"videos", "medium", "image/png", 1.25, "matches visual-scene intent"},
      {"images", "medium", "text/plain", 0.8, "text-only result for visual-scene query"},
      {"images", "high", "audio/mpeg", 1.0, "neutral modality for visual-scene query"},
      {"images", "high", "", 1.0, "neutral modality for visual-scene query"},
      {"documents", "high", "application/pdf", 1.5, "matches document intent"},
      {"documents", "high", "video/mp4", 1.0,
       "image/video result for document-intent query; not boosted"},
      {"documents", "high", "audio/mpeg", 1.0, "neutral modality for document-intent query"},
      {"audio", "high", "audio/flac", 1.5, "matches audio intent"},
      {"audio", "high", "image/png", 1.0, "non-audio result for audio-intent query"},
      {"other", "high", "image/png", 1.0, "no modality preference for this result"},
      {"mixed", "high", "image/png", 1.0, "ambiguous query; no strong preview adjustment"},
      {"images", "low", "image/png", 1.0, "ambiguous query; no strong preview adjustment"},
      {"unknown", "high", "image/png", 1.0, "ambiguous query; no strong preview adjustment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hint) + "/" + c.confidence + "/" + c.mime);
    RankingPreview p = build_ranking_preview("q", std::vector<SearchResult>{result(1, 0.5, c.mime)},
                                             intent_of(c.hint, c.confidence));
    EXPECT_DOUBLE_EQ(p.entries[0].diagnostic_boost, c.factor);
    EXPECT_EQ(p.entries[0].adjustment_reason, c.reason);
  }
}

// Files 5 and 6 both reach 0.75 while 7 drops to 0.24, so ties must be settled by engine order.
TEST(RankingPreview, EqualPreviewScoresKeepEngineOrder) {
  const std::vector<SearchResult> engine = {
      result(5, 0.5, "image/png"), result(6, 0.5, "image/gif"), result(7, 0.4, "text/plain")};
  RankingPreview p = build_ranking_preview("q", engine, intent_of("images", "high"));
  EXPECT_EQ(p.preview_order(), (Ids{5, 6, 7}));
}

// A row with only a file_id is accepted, with score 0.0 and unknown modality. File 4 then leads
// with 0.2 * 1.5 = 0.3.
TEST(RankingPreview, MappingsWithMissingMembers) {
  const std::vector<Row> rows = {
      Row{{"file_id", 3}},
      Row{{"file_id", 4}, {"score", 0.2}, {"mime_type", "image/png"}, {"filename", "a.png"}}};
  RankingPreview p = build_ranking_preview("q", rows, intent_of("images", "high"));
  EXPECT_EQ(p.entries[0].original_score, 0.0);
  EXPECT_EQ(p.entries[0].result_modality, "unknown");
  EXPECT_EQ(p.entries[0].filename, "");
  EXPECT_EQ(p.preview_order(), (Ids{4, 3}));
}

// The three functions differ in strictness. normalize_ranking_mode accepts an empty or absent name
// as classic but throws on an unknown one, is_valid_ranking_mode rejects empty and absent names,
// and coerce_ranking_mode turns an unknown name into classic.
TEST(RankingModes, Names) {
  EXPECT_EQ(normalize_ranking_mode("  AuTo "), "auto");
  EXPECT_EQ(normalize_ranking_mode(""), "classic");
  EXPECT_EQ(normalize_ranking_mode(std::nullopt), "classic");
  EXPECT_TRUE(is_valid_ranking_mode(" Intent_Aware"));
  EXPECT_FALSE(is_valid_ranking_mode(""));
  EXPECT_FALSE(is_valid_ranking_mode(std::nullopt));
  EXPECT_EQ(coerce_ranking_mode("fancy"), "classic");
  try {
    normalize_ranking_mode("fancy");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown ranking_mode 'fancy'. Valid modes: classic, intent_aware, auto.");
  }
}

// No intent is passed, so it is worked out from the query text. The adjustments follow the new
// order, so adjustments[0] describes file 2, which rose from rank 2 to 1. changed_count is 2
// because a swap moves both results.
TEST(RankingModes, IntentAwareReordersACopyOnly) {
  const std::vector<SearchResult> engine = {result(1, 0.9, "application/pdf"),
                                            result(2, 0.7, "image/jpeg")};
  RankingModeResult out =
      apply_ranking_mode("man in red jacket at the beach", engine, "intent_aware");
  EXPECT_EQ(out.ranking_mode, "intent_aware");
  EXPECT_TRUE(out.applied);
  EXPECT_EQ(out.changed_count, 2);
  EXPECT_EQ(out.modality_hint, "images");
  EXPECT_EQ(out.confidence, "high");
  EXPECT_FALSE(out.conservative);
  EXPECT_EQ(out.result_order(), (Ids{2, 1}));
  EXPECT_EQ(out.adjustments[0].rank_delta, 1);
  EXPECT_EQ(out.adjustments[0].modality_hint, "images");
  EXPECT_EQ(out.by_file_id().at(1).adjusted_rank, 2);
  // The caller's list is untouched.
  EXPECT_EQ(engine[0].file_id, 1);
  EXPECT_EQ(engine[1].file_id, 2);
  Json d = out.to_json();
  EXPECT_EQ(d["count"], 2);
  // The JSON carries the adjustments but leaves out the result objects.
  EXPECT_FALSE(d.contains("results"));
  EXPECT_EQ(d["adjustments"][0]["diagnostic_boost"], 1.5);
}

// An unknown mode falls back to classic here, where normalize_ranking_mode would throw. No intent
// is reported, yet the adjustments still name each result's modality.
TEST(RankingModes, ClassicAndFallbacksKeepEngineOrder) {
  const std::vector<SearchResult> engine = {result(1, 0.9, "application/pdf"),
                                            result(2, 0.7, "image/jpeg")};
  for (const char* mode : {"classic", "nonsense", ""}) {
    SCOPED_TRACE(mode);
    RankingModeResult out = apply_ranking_mode("man in red jacket at the beach", engine, mode);
    EXPECT_EQ(out.ranking_mode, "classic");
    EXPECT_FALSE(out.applied);
    EXPECT_TRUE(out.conservative);
    EXPECT_EQ(out.modality_hint, "");
    EXPECT_EQ(out.result_order(), (Ids{1, 2}));
    EXPECT_EQ(out.adjustments[1].adjustment_reason, "classic ranking (engine order preserved)");
    EXPECT_EQ(out.adjustments[1].result_modality, "images");
  }
}

// Naming two kinds of media gives the mixed hint, which moves nothing. ranking_mode still says
// auto, so callers must look at applied or changed_count to learn whether the order changed.
TEST(RankingModes, AmbiguousIntentMovesNothing) {
  const std::vector<SearchResult> engine = {result(1, 0.9, "application/pdf"),
                                            result(2, 0.7, "image/jpeg")};
  RankingModeResult out = apply_ranking_mode("photos video", engine, " AUTO ");
  EXPECT_EQ(out.ranking_mode, "auto");
  EXPECT_EQ(out.modality_hint, "mixed");
  EXPECT_TRUE(out.conservative);
  EXPECT_FALSE(out.applied);
  EXPECT_EQ(out.changed_count, 0);
  EXPECT_EQ(out.adjustments[0].adjustment_reason, "ambiguous query; no strong preview adjustment");
}

// The scores become 1.2 for file 8, 1.05 for the PNG row of file 4 and 0.54 for its PDF row.
// file_id cannot tell the two rows apart, so the path and the original ranks 3 and 1 show which is
// which.
TEST(RankingModes, RepeatedFileIdsAreNeitherLostNorDoubled) {
  // Rows of one file can repeat before de-duplication; every result object must survive.
  std::vector<SearchResult> engine = {result(4, 0.9, "application/pdf"),
                                      result(8, 0.8, "image/png"), result(4, 0.7, "image/png")};
  engine[2].path = "/second/copy.png";
  RankingModeResult out =
      apply_ranking_mode("q", engine, "intent_aware", intent_of("images", "high"));
  ASSERT_EQ(out.results.size(), 3u);
  EXPECT_EQ(out.result_order(), (Ids{8, 4, 4}));
  EXPECT_EQ(out.results[1].path, "/second/copy.png");
  EXPECT_EQ(out.adjustments[1].original_rank, 3);
  EXPECT_EQ(out.adjustments[2].original_rank, 1);
}

// A given intent is used even when the query is empty. The document rises to 0.8 * 1.5 = 1.2 while
// the image keeps 0.9, and the input rows stay as they were.
TEST(RankingModes, GivenIntentAndRowsAndEmptyLists) {
  const std::vector<Row> rows = {
      Row{{"file_id", 1}, {"score", 0.9}, {"mime_type", "image/png"}},
      Row{{"file_id", 2}, {"score", 0.8}, {"mime_type", "application/pdf"}}};
  RowRankingModeResult out =
      apply_ranking_mode("", rows, "intent_aware", intent_of("documents", "high"));
  EXPECT_EQ(out.result_order(), (Ids{2, 1}));
  EXPECT_EQ(out.results[0]["file_id"], 2);
  EXPECT_EQ(rows[0]["file_id"], 1);

  // An empty list is valid input in both modes and gives an empty result, not an error.
  const std::vector<SearchResult> none;
  for (const char* mode : {"classic", "intent_aware"}) {
    RankingModeResult empty = apply_ranking_mode("q", none, mode);
    EXPECT_TRUE(empty.results.empty());
    EXPECT_EQ(empty.changed_count, 0);
  }
  EXPECT_EQ(build_ranking_preview("q", none, intent_of("images", "high")).to_json()["count"], 0);
}

}  // namespace
}  // namespace lumatrove::search
