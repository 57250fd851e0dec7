// Tests of the retrieval explanation and its source texts.
#include "lumatrove/search/explanation.h"

#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"

namespace lumatrove::search {
namespace {

// Matching ignores case but not accents: "Beach" is found in "beach-day", while "cafe" is missing
// from "cafés". A term is exact when at least one occurrence has a boundary on both sides, and
// partial when it occurs only inside longer words. ASCII letters next to digits are no boundary,
// so 2019 in IMG2019 is partial.
TEST(ClassifyTermsTest, WholeWordsPartialsAndMisses) {
  struct Case {
    std::string token;
    std::string text;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"paris", "Paris_2019.jpg", "exact"},  // the underscore is a boundary
      {"par", "Paris", "partial"},
      {"caf\u00e9", "caf\u00e9s", "partial"},
      {"cafe", "caf\u00e9s", "missing"},
      {"ete", "\u00e9ete", "exact"},  // an accented letter is a boundary
      {"2019", "IMG2019", "partial"},
      {"Beach", "beach-day", "exact"},
      {"sun", "sunny sun", "exact"},  // some occurrence stands alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " in " + c.text);
    // One token is classified at a time, so the first list with an entry names its class. "none"
    // would mean that the token was dropped, which no row of the table expects.
    const TermClasses got = classify_terms({c.token}, c.text);
    const std::string kind = !got.exact.empty()     ? "exact"
                             : !got.partial.empty() ? "partial"
                             : !got.missing.empty() ? "missing"
                                                    : "none";
    EXPECT_EQ(kind, c.kind);
  }
  // Checks several tokens in one call. The empty token lands in no list, and "A" is returned in
  // the spelling of the query although it matched a lower-case "a".
  const TermClasses mixed = classify_terms({"A", "", "b", "zz"}, "a bb");
  EXPECT_EQ(mixed.exact, std::vector<std::string>{"A"});
  EXPECT_EQ(mixed.partial, std::vector<std::string>{"b"});
  EXPECT_EQ(mixed.missing, std::vector<std::string>{"zz"});
}

// Builds a search result without running a search. Scores come as a list of pairs because their
// order becomes the order of matched_sources. An empty list gives a result with no provider
// scores, which one test then completes by hand.
SearchResult result_with(std::vector<std::pair<std::string, double>> scores, double score = 0.87,
                         double boost = 1.0) {
  SearchResult r;
  r.file_id = 12;
  r.filename = "Paris_beaches.jpg";
  r.path = "/p/Paris_beaches.jpg";
  r.score = score;
  r.coverage_boost = boost;
  for (const auto& [name, s] : scores) {
    r.per_provider_scores.insert_or_assign(name, s);
    r.matched_sources.push_back(name);
  }
  return r;
}

// Explains a result found by two providers, then checks the derived values, the summary sentence
// and the JSON layout.
TEST(BuildExplanationTest, ContributionsSummaryAndProfile) {
  MatchSources sources;
  sources.filename = "Paris_beaches.jpg";
  sources.text = "Sunny paris day";
  sources.text_extracted = "Sunny paris day";
  sources.mime_type = "image/jpeg";
  const auto e =
      build_explanation("paris beach", result_with({{"filename", 1.0}, {"ocr", 0.25}}, 0.87, 0.5),
                        sources, std::nullopt, 3);
  ASSERT_EQ(e.contributions.size(), 2u);
  const Contribution& name = e.contributions[0];
  // In "Paris_beaches.jpg" the underscore ends "paris", so that term is exact, while "beach" is
  // just the start of "beaches". One of each kind makes the type mixed.
  EXPECT_EQ(name.match_type, "mixed");
  EXPECT_EQ(name.exact_terms, std::vector<std::string>{"paris"});
  EXPECT_EQ(name.partial_terms, std::vector<std::string>{"beach"});
  const Contribution& ocr = e.contributions[1];
  // "beach" does not occur in the text at all. Missing terms do not affect the match type, so a
  // single whole-word hit is enough for "exact".
  EXPECT_EQ(ocr.match_type, "exact");
  // The position is worked out from the ocr score, 1 / 0.25 = 4. It is the place within that
  // provider and independent of the overall rank 3 passed above.
  EXPECT_EQ(ocr.rank_position, 4);
  EXPECT_DOUBLE_EQ(ocr.weighted_score, 0.25 * 0.9);
  EXPECT_EQ(ocr.missing_terms, std::vector<std::string>{"beach"});
  // The sources have extracted text but no title, so there is one field entry; a field without
  // text adds none.
  ASSERT_EQ(ocr.field_breakdown.size(), 1u);
  EXPECT_EQ(ocr.field_breakdown[0]["label"], "document / OCR text (extracted_text)");
  EXPECT_EQ(e.match_profile, "mixed");
  // The last parts are optional. The boost is named here because it is 0.50, and the rank because
  // one was passed. The summaries in the next test have a boost of 1.0 and no rank, and leave both
  // out.
  EXPECT_EQ(e.summary,
            "Matched on filename (2 terms, 1 exact); ocr / extracted text (1 term, BM25 rank #4). "
            "Combined score 0.870 (term-coverage boost 0.50). Ranked #3.");
  const Json j = e.to_json();
  EXPECT_EQ(j["score_pct"], 87);
  // Terms are merged across providers, so "paris" is listed once although the filename and the
  // text both contain it.
  EXPECT_EQ(j["keyword_matches"], Json({"paris", "beach"}));
  EXPECT_EQ(j["providers_participated"], Json({"filename", "ocr"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // Compares the keys as a sequence, so moving a field in the output fails the test just as adding
  // or removing one does. This works because Json keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"query",
                                            "file_id",
                                            "filename",
                                            "path",
                                            "mime_type",
                                            "rank",
                                            "in_results",
                                            "available",
                                            "match_profile",
                                            "final_score",
                                            "score_pct",
                                            "coverage_boost",
                                            "matched_sources",
                                            "providers_participated",
                                            "contributions",
                                            "query_tokens",
                                            "query_phrases",
                                            "keyword_matches",
                                            "semantic_matches",
                                            "ocr_matches",
                                            "filename_matches",
                                            "metadata_matches",
                                            "location_matches",
                                            "summary",
                                            "reason"}));
  keys.clear();
  for (const auto& [key, value] : j["contributions"][1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "provider", "category", "label", "score", "weight", "weighted_score",
                      "score_kind", "rank_position", "match_field", "match_type", "matched_terms",
                      "exact_terms", "partial_terms", "missing_terms", "phrases_matched",
                      "field_breakdown", "snippet", "note"}));
}

// Covers the cases with little to show: an index hit without stored text, an image match and a
// result without provider scores.
TEST(BuildExplanationTest, IndexOnlyVisionOnlyAndNothing) {
  MatchSources sources;
  sources.filename = "scan.pdf";
  const auto indexed = build_explanation("invoice", result_with({{"ocr", 0.5}}, 0.5), sources);
  // ocr reports a score, but the sources hold no text in which "invoice" could be found. The hit
  // is kept as "indexed" and carries a note, instead of being reported as a missing term.
  EXPECT_EQ(indexed.contributions[0].match_type, "indexed");
  EXPECT_TRUE(indexed.contributions[0].note.has_value());
  EXPECT_EQ(indexed.summary,
            "Matched on ocr / extracted text (index-only). Combined score 0.500. Matched by text "
            "signals only (no image embedding).");
  EXPECT_EQ(indexed.match_profile, "text_only");

  const auto visual = build_explanation("red car", result_with({{"vision", 0.9}}, 0.45), sources);
  EXPECT_EQ(visual.contributions[0].match_type, "semantic");
  // Vision scores the query as a whole, so both terms count as matched although neither occurs in
  // "scan.pdf".
  EXPECT_EQ(visual.contributions[0].matched_terms, (std::vector<std::string>{"red", "car"}));
  EXPECT_EQ(visual.match_profile, "vector_only");
  EXPECT_EQ(visual.summary,
            "Matched on vision (semantic). Combined score 0.450. Matched by image embedding "
            "only (no text signal).");
  EXPECT_EQ(visual.semantic_matches(), (std::vector<std::string>{"red", "car"}));

  // The result names a source but has no entry in per_provider_scores, so there is nothing to
  // explain. available is false, and the reason also serves as the summary.
  SearchResult cluster = result_with({});
  cluster.matched_sources = {"location_cluster"};
  const auto none = build_explanation("paris", cluster, sources);
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.reason, kNoProviderMatched);
  EXPECT_EQ(none.summary, kNoProviderMatched);
  EXPECT_EQ(none.match_profile, "none");

  // The last argument sets in_results. The given reason is repeated as the summary in the JSON,
  // and the call without arguments further down uses a default reason.
  const auto missing =
      unavailable_explanation("q", 5, "a", "/a", "Empty query \u2014 nothing to explain.", false);
  EXPECT_FALSE(missing.available);
  EXPECT_FALSE(missing.in_results);
  EXPECT_EQ(missing.to_json()["summary"], "Empty query \u2014 nothing to explain.");
  EXPECT_EQ(unavailable_explanation().reason, kNoDiagnosticData);
}

// Runs of white space become one space before the cut. "a b " takes 4 characters and 156 x follow,
// which makes 160, and the ellipsis is added on top of that. A source with empty text, like audio
// here, gives no snippet rather than an empty one.
TEST(BuildExplanationTest, SnippetIsCollapsedAndCut) {
  MatchSources sources;
  sources.filename = "a  b\n" + std::string(200, 'x');
  const auto e = build_explanation("a", result_with({{"filename", 1.0}}), sources);
  const auto& snippet = e.contributions[0].snippet;
  ASSERT_TRUE(snippet.has_value());
  EXPECT_EQ(*snippet, "a b " + std::string(156, 'x') + "\u2026");
  EXPECT_FALSE(build_explanation("a", result_with({{"audio", 1.0}}), sources)
                   .contributions[0]
                   .snippet.has_value());
}

// Reads the texts per category from the catalog, then goes through the inputs that must give empty
// sources instead of an error.
TEST(FetchMatchSourcesTest, ReadsCategoriesAndDegradesToEmpty) {
  testing::CatalogFixture catalog;
  const auto id = catalog.add_file({.path = "/vol/song.mp3", .mime_type = "audio/mpeg"});
  catalog.add_meta(id, {{"extracted_text", " lyrics "},
                        {"title", "Night"},
                        {"track_title", "Night"},
                        {"track_artist", "Band"},
                        {"track_genre", "Jazz"},
                        {"gps_location", " Paris, France "},
                        {"archive_member_list", "\n"}});
  // The id is passed as a string here and as a number below; both forms are accepted.
  const MatchSources s = fetch_match_sources(catalog.conn(), std::to_string(id));
  EXPECT_EQ(s.filename, "song.mp3");
  EXPECT_EQ(s.mime_type, "audio/mpeg");
  // The two spaces come from an empty slot: absent fields still take part in the join, while the
  // fields that are present are trimmed first. The audio text shows the same gap between artist
  // and genre.
  EXPECT_EQ(s.text, "lyrics  Night");
  EXPECT_EQ(s.text_extracted, "lyrics");
  EXPECT_EQ(s.text_title, "Night");
  EXPECT_EQ(s.audio, "Night Band  Jazz");
  EXPECT_EQ(s.location, "Paris, France");
  // The stored value is a lone line break, which trimming reduces to an empty string.
  EXPECT_EQ(s.archive, "");

  const auto bare = catalog.add_file({.path = "/vol/bare.bin"});
  EXPECT_EQ(fetch_match_sources(catalog.conn(), bare).filename, "bare.bin");
  // An id that is not a number and an id that does not exist give the same answer: empty sources.
  EXPECT_EQ(fetch_match_sources(catalog.conn(), "abc").filename, "");
  EXPECT_EQ(fetch_match_sources(catalog.conn(), 99999).filename, "");
  // Closing the connection has to come last, as no lookup can succeed after it. The call then
  // returns empty sources although the id is valid.
  catalog.conn().close();
  EXPECT_EQ(fetch_match_sources(catalog.conn(), id).filename, "");
}

}  // namespace
}  // namespace lumatrove::search
