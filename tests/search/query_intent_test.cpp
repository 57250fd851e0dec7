/*
 * Checks how a search query is turned into intent signals and a guess at the wanted kind of media,
 * which is diagnostic and does not affect ranking. classify_intent normalises the query and
 * compares its tokens with fixed word tables; the hits become scores and levels, and also votes
 * per modality. From the votes come the hint and its confidence, and all of it is put into words
 * in the explanations. Separate helpers map a result's MIME type to a modality and compare it with
 * the hint.
 */
#include "lumatrove/search/query_intent.h"
#include "lumatrove/util/json.h"

#include <gtest/gtest.h>

namespace lumatrove::search {
namespace {

using Strings = std::vector<std::string>;

TEST(QueryIntentTables, SizesAsListed) {
  // The sizes are written out so that a word added to or lost from a table does not go unnoticed;
  // a deliberate change needs a new count here.
  struct Case {
    const char* name;
    const WordSet& set;
    std::size_t size;
  } cases[] = {{"COLORS", kColors, 23},
               {"PERSON_WORDS", kPersonWords, 37},
               {"ACTION_WORDS", kActionWords, 59},
               {"CLOTHING_WORDS", kClothingWords, 25},
               {"OBJECT_WORDS", kObjectWords, 46},
               {"SPATIAL_WORDS", kSpatialWords, 20},
               {"SCENE_WORDS", kSceneWords, 28},
               {"DOC_WORDS", kDocWords, 54},
               {"TEXT_CONTENT_WORDS", kTextContentWords, 22},
               {"IMAGE_MEDIA", kImageMedia, 16},
               {"VIDEO_MEDIA", kVideoMedia, 12},
               {"AUDIO_MEDIA", kAudioMedia, 15},
               {"MONTHS", kMonths, 24},
               {"DATE_WORDS", kDateWords, 20},
               {"PLACE_WORDS", kPlaceWords, 40},
               {"LOCATION_PREPS", kLocationPreps, 5}};
  for (const auto& c : cases) EXPECT_EQ(c.set.size(), c.size) << c.name;
  EXPECT_EQ(kFiletypeModality.size(), 38u);
}

TEST(ClassifyIntent, WorkedExample) {
  QueryIntent i = classify_intent("Man in  red jacket at the BEACH");
  EXPECT_EQ(i.normalized_query, "man in red jacket at the beach");
  // One query shows three levels: 1.0 is high, 0.5 from a single hit is medium, and 0 is absent.
  EXPECT_EQ(i.signals.at("visual_scene_score"), 1.0);
  EXPECT_EQ(i.signals.at("person_score"), 0.5);
  EXPECT_EQ(i.signals.at("object_score"), 0.5);
  EXPECT_EQ(i.signals.at("color_score"), 0.5);
  EXPECT_EQ(i.levels.at("visual_scene_score"), "high");
  EXPECT_EQ(i.levels.at("color_score"), "medium");
  EXPECT_EQ(i.levels.at("date_score"), "absent");
  EXPECT_EQ(i.matched_terms.at("spatial"), (Strings{"in", "at"}));
  // jacket is in both the clothing and the object table, so it appears in two explanations.
  EXPECT_EQ(i.matched_terms.at("object"), Strings{"jacket"});
  EXPECT_EQ(i.modality_votes.at("images"), 1.0);
  EXPECT_EQ(i.modality_votes.at("documents"), 0.0);
  EXPECT_EQ(i.modality_hint, "images");
  EXPECT_EQ(i.confidence, "high");
  EXPECT_EQ(i.explanations,
            (Strings{"Detected person reference: man", "Detected colour term: red",
                     "Detected clothing item: jacket", "Detected object: jacket",
                     "Detected scene / setting: beach", "Detected spatial relation: in, at",
                     "Suggested modality (diagnostic only): images (confidence: high). This does "
                     "not affect ranking."}));
}

TEST(ClassifyIntent, EmptyQuery) {
  QueryIntent i = classify_intent("");
  // All ten signals are present even without input, so at() with a signal name does not throw.
  // matched_terms has no such guarantee: a group without hits has no entry.
  ASSERT_EQ(i.signals.size(), 10u);
  for (const auto& [name, score] : i.signals) {
    EXPECT_EQ(score, 0.0) << name;
    EXPECT_EQ(i.levels.at(name), "absent");
  }
  EXPECT_TRUE(i.matched_terms.empty());
  EXPECT_EQ(i.modality_hint, "unknown");
  EXPECT_EQ(i.confidence, "low");
  EXPECT_EQ(i.explanations,
            (Strings{"No strong intent signals detected.",
                     "Suggested modality (diagnostic only): unknown (confidence: low). This does "
                     "not affect ranking."}));
  EXPECT_TRUE(i.strongest_signals().empty());
}

TEST(ClassifyIntent, ModalityDecisions) {
  struct Case {
    const char* query;
    const char* hint;
    const char* confidence;
    double top_vote;
  } cases[] = {
      {"invoice pdf", "documents", "high", 1.4}, {"photos video", "mixed", "low", 0.85},
      {"song", "audio", "medium", 0.8},          {"sunset", "unknown", "low", 0.25},
      {"recording", "mixed", "low", 0.8},  // counts as video and audio media
      {"mp4 mov", "videos", "high", 1.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    QueryIntent i = classify_intent(c.query);
    EXPECT_EQ(i.modality_hint, c.hint);
    EXPECT_EQ(i.confidence, c.confidence);
    double top = 0;
    for (const auto& [m, v] : i.modality_votes) top = std::max(top, v);
    EXPECT_DOUBLE_EQ(top, c.top_vote);
  }
  EXPECT_EQ(classify_intent("invoice pdf").signals.at("document_intent_score"), 1.0);
}

TEST(ClassifyIntent, CountingRules) {
  // A month word twice counts once; a year twice counts twice.
  QueryIntent dates = classify_intent("may may 2023 2023");
  // One month and two year hits are enough for the full score.
  EXPECT_EQ(dates.signals.at("date_score"), 1.0);
  EXPECT_EQ(dates.matched_terms.at("year"), (Strings{"2023", "2023"}));
  EXPECT_EQ(dates.matched_terms.at("month"), Strings{"may"});
  // Glued to letters is no year; followed by a hyphen it is.
  EXPECT_FALSE(classify_intent("x2023").matched_terms.contains("year"));
  EXPECT_TRUE(classify_intent("2023-trip").matched_terms.contains("year"));
  // pdf twice: once for the file-type score, twice for document intent.
  QueryIntent pdfs = classify_intent("pdf pdf");
  EXPECT_EQ(pdfs.signals.at("file_type_score"), 0.6);
  EXPECT_EQ(pdfs.signals.at("document_intent_score"), 1.0);
  EXPECT_EQ(pdfs.modality_votes.at("documents"), 1.8);
  EXPECT_EQ(pdfs.matched_terms.at("file_type"), Strings{"pdf"});
  // Gerunds are actions unless they are objects or scenes.
  QueryIntent ing = classify_intent("morning thing building wedding sing");
  // building and wedding are left out as objects or scenes. Any other word in -ing is taken, so
  // even morning and thing count as actions.
  EXPECT_EQ(ing.matched_terms.at("action"), (Strings{"morning", "thing", "sing"}));
  // Accented letters split tokens.
  EXPECT_EQ(classify_intent("caf\xc3\xa9red").matched_terms.at("color"), Strings{"red"});
}

TEST(ClassifyIntent, StrongestSignalsAndDict) {
  QueryIntent i = classify_intent("man in red jacket at the beach");
  auto top = i.strongest_signals();
  // Person, object and colour all score 0.5 behind the scene score, and the limit of three drops
  // colour as the later signal.
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].first, "visual_scene_score");
  EXPECT_EQ(top[1].first, "person_score");  // ties keep signal order
  EXPECT_EQ(top[2].first, "object_score");
  Json d = i.to_json();
  Strings keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The exact key order is part of the check, so reordering the fields in to_json breaks this
  // test.
  EXPECT_EQ(keys, (Strings{"query", "normalized_query", "signals", "levels", "matched_terms",
                           "modality_hint", "modality_votes", "confidence", "explanations",
                           "strongest_signals"}));
  EXPECT_EQ(d["strongest_signals"][0].dump(), R"({"signal":"visual_scene_score","score":1.0})");
  EXPECT_EQ(d["signals"].begin().key(), "visual_scene_score");
}

// MIME types are compared without regard to case. modality_matches has three outcomes: true or
// false when both sides name one modality, and no value when the type is unknown or the hint is
// mixed or empty. Callers must not read that last outcome as a mismatch.
TEST(ResultModality, Table) {
  EXPECT_EQ(result_modality("IMAGE/PNG"), "images");
  EXPECT_EQ(result_modality("video/mp4"), "videos");
  EXPECT_EQ(result_modality("audio/mpeg"), "audio");
  EXPECT_EQ(result_modality("text/plain"), "documents");
  EXPECT_EQ(result_modality("application/pdf"), "documents");
  EXPECT_EQ(result_modality("inode/directory"), "unknown");
  EXPECT_EQ(result_modality(std::nullopt), "unknown");
  EXPECT_EQ(modality_matches("images", "image/png"), true);
  EXPECT_EQ(modality_matches("images", "application/pdf"), false);
  EXPECT_EQ(modality_matches("images", ""), std::nullopt);
  EXPECT_EQ(modality_matches("mixed", "image/png"), std::nullopt);
  EXPECT_EQ(modality_matches("", "image/png"), std::nullopt);
}

}  // namespace
}  // namespace lumatrove::search
