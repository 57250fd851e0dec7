/*
 * Covers the text helpers and record types that searching relies on. Text is cut into tokens and
 * two-word phrases, these are matched against a field's text, and the matches are kept in
 * TermMatchDetail records. _compute_coverage_boost turns such records into one factor between 0
 * and 1. The remaining tests fix the defaults and limits of a request and the exact text and JSON
 * a result produces.
 */
#include "lumatrove/search/records.h"

#include <gtest/gtest.h>

#include "lumatrove/search/query_intent.h"

namespace lumatrove::search {
namespace {

using Tokens = std::vector<std::string>;

// Leaves match_field at its default; tests that need a field name set it afterwards.
TermMatchDetail detail(std::string provider, Tokens matched, Tokens missing = {},
                       Tokens phrases = {}) {
  TermMatchDetail d;
  d.provider = std::move(provider);
  d.matched_terms = std::move(matched);
  d.missing_terms = std::move(missing);
  d.phrases_matched = std::move(phrases);
  return d;
}

// Underscores and digits belong to a word, so img_1234 stays whole. Repeats and stop-words are
// kept, and lower-casing also covers non-ASCII letters.
TEST(Tokenize, SplitsOnNonWordRunsAndLowerCases) {
  EXPECT_EQ(_tokenize("T-Shirt O'Brien IMG_1234"),
            (Tokens{"t", "shirt", "o", "brien", "img_1234"}));
  EXPECT_EQ(_tokenize("  the THE  "), (Tokens{"the", "the"}));
  EXPECT_EQ(_tokenize("S\xc3\x83O Paulo"), (Tokens{"s\xc3\xa3o", "paulo"}));
  EXPECT_EQ(_tokenize("---"), Tokens{});
}

// Phrases are pairs of neighbours once stop-words are gone, so man and orange pair up across "in".
// A single remaining word gives no phrase, and meaningful_tokens keeps repeats.
TEST(Tokenize, PhrasesSkipStopWords) {
  EXPECT_EQ(_extract_phrases("man in orange shirt"), (Tokens{"man orange", "orange shirt"}));
  EXPECT_EQ(_extract_phrases("the beach"), Tokens{});
  EXPECT_EQ(meaningful_tokens({"the", "cat", "of", "cat"}), (Tokens{"cat", "cat"}));
  EXPECT_EQ(STOPWORDS.size(), 17u);
}

// Case is ignored and matches may start anywhere, so both par and is are found inside PARIS.
TEST(TermCoverage, SubstringMatchWithoutWordBoundaries) {
  auto [matched, missing] = _term_coverage({"par", "xyz", "is"}, "PARIS");
  EXPECT_EQ(matched, (Tokens{"par", "is"}));
  EXPECT_EQ(missing, (Tokens{"xyz"}));
  EXPECT_EQ(_phrases_present({"eiffel tower", "louvre museum"}, "The Eiffel Tower at night"),
            (Tokens{"eiffel tower"}));
}

TEST(RankToScore, ReciprocalRanksInListOrder) {
  FileScores s = _rank_to_score({42, 7, 99});
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.items()[0], (std::pair<std::int64_t, double>{42, 1.0}));
  EXPECT_DOUBLE_EQ(s.at(7), 0.5);
  EXPECT_NEAR(s.at(99), 1.0 / 3, 1e-12);
  EXPECT_TRUE(_rank_to_score({}).empty());
  // A repeated id keeps its first place with the later position's score.
  FileScores r = _rank_to_score({5, 6, 5});
  EXPECT_EQ(r.items().front().first, 5);
  EXPECT_NEAR(r.at(5), 1.0 / 3, 1e-12);
  // Each hyphen becomes one space and runs are not collapsed, hence the two spaces before x.
  EXPECT_EQ(_sanitize_fts("t-shirt -x"), "t shirt  x");
}

// The boost is the matched share of the query tokens raised to the power 1.5: one of two gives
// 0.5^1.5 = 0.354, and cat, cat out of three gives (2/3)^1.5 = 0.544. When only a generic word
// such as man matches, the share is halved first: 0.25^1.5 = 0.125. A query made only of
// stop-words is still scored on them. Matches from several providers are pooled before counting.
TEST(CoverageBoost, Table) {
  struct Case {
    const char* name;
    Tokens query;
    std::vector<TermMatchDetail> details;
    double expected;
  } cases[] = {
      {"one word always 1.0", {"xylophone"}, {}, 1.0},
      {"generic-only match is halved",
       {"man", "coffee"},
       {detail("filename", {"man"}, {"coffee"})},
       0.125},
      {"specific match",
       {"orange", "coffee"},
       {detail("filename", {"orange"}, {"coffee"})},
       0.35355339059327373},
      {"generic words all matched", {"man", "woman"}, {detail("ocr", {"man", "woman"})}, 1.0},
      {"all stop-words score",
       {"the", "of"},
       {detail("ocr", {"the"}, {"of"})},
       0.35355339059327373},
      {"phrases clamp to 1.0",
       {"red", "car", "park"},
       {detail("ocr", {"red", "car"}, {}, {"red car"}), detail("gps", {"park"}, {}, {"car park"})},
       1.0},
      {"union over providers",
       {"red", "car"},
       {detail("ocr", {"red"}), detail("filename", {"car"})},
       1.0},
      {"repeated token counts per occurrence",
       {"cat", "cat", "dog"},
       {detail("ocr", {"cat"}, {"dog"})},
       0.5443310539518174},
      {"nothing matched", {"red", "car"}, {detail("ocr", {}, {"red", "car"})}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(_compute_coverage_boost(c.query, {}, c.details), c.expected, 1e-9);
  }
  EXPECT_TRUE(_generic_tokens().count("man"));
  // Compares addresses: both names must refer to the same set, so a change to PERSON_WORDS also
  // changes the coverage boost.
  EXPECT_EQ(&_generic_tokens(), &PERSON_WORDS);
}

// The budget is four times limit plus offset, capped at 4000: (1 + 2) * 4 = 12, while 3850 * 4
// hits the cap. A zero or negative limit at offset 0 still gives 4, and the largest integers must
// reach the cap without overflowing.
TEST(SearchRequest, CandidateBudget) {
  struct Case {
    std::int64_t limit, offset, expected;
  } cases[] = {{50, 0, 200}, {50, 3800, 4000}, {0, 0, 4},
               {-5, 0, 4},   {1, 2, 12},       {INT64_MAX, INT64_MAX, 4000}};
  for (const auto& c : cases) {
    SearchRequest r;
    r.limit = c.limit;
    r.offset = c.offset;
    EXPECT_EQ(r.candidate_budget(), c.expected) << c.limit << "/" << c.offset;
  }
}

// nullopt means the request has no switch of that name; provider_enabled treats such a provider as
// on.
TEST(SearchRequest, ProviderSwitchesByName) {
  SearchRequest r;
  r.enable_ocr = false;
  EXPECT_EQ(r.provider_switch("ocr"), false);
  EXPECT_EQ(r.provider_switch("filename"), true);
  EXPECT_EQ(r.provider_switch("location_cluster"), std::nullopt);
  EXPECT_FALSE(r.provider_enabled("ocr"));
  EXPECT_TRUE(r.provider_enabled("custom"));
}

// A name without a weight of its own gets 1.0, which is more than ocr has.
TEST(SearchWeights, KnownNamesAndDefault) {
  SearchWeights w;
  EXPECT_DOUBLE_EQ(w.weight_for("ocr"), 0.9);
  EXPECT_DOUBLE_EQ(w.weight_for("archive"), 0.4);
  EXPECT_DOUBLE_EQ(w.weight_for("location_cluster"), 1.0);
}

// With no terms at all the coverage is 0.0 instead of a division by zero. Empty lists print no
// line, and an unset field prints as a question mark.
TEST(TermMatchDetail, CoverageAndTerminalText) {
  EXPECT_DOUBLE_EQ(TermMatchDetail{}.coverage_fraction(), 0.0);
  TermMatchDetail d = detail("gps", {"st", "malo"}, {"beach"}, {"st malo"});
  d.match_field = "gps_location";
  EXPECT_EQ(d.format_terminal(),
            "  [gps] field=gps_location\n"
            "    matched : st, malo\n"
            "    missing : beach\n"
            "    phrases : st malo\n"
            "    coverage: 67%  (2/3 terms)");
  EXPECT_EQ(detail("ocr", {}).format_terminal(), "  [ocr] field=?\n    coverage: 0%  (0/0 terms)");
}

// Without term details the text ends after the explanations. With them it adds the boost, cut to
// two decimals, and one block per detail.
TEST(SearchResult, ExplainTextAndDebugDict) {
  SearchResult r;
  r.file_id = 3;
  r.filename = "beach.jpg";
  r.path = "/p/beach.jpg";
  r.score = 0.75;
  r.matched_sources = {"filename", "gps"};
  r.explanations = {"a", "b"};
  r.per_provider_scores.insert_or_assign("filename", 1.0);
  r.per_provider_scores.insert_or_assign("gps", 0.5);
  EXPECT_EQ(r.explain_text(), "beach.jpg\nMatched because:\n  \u2713 a\n  \u2713 b");

  TermMatchDetail d = detail("filename", {"beach"}, {"sun"});
  d.match_field = "filename";
  r.term_details = {d};
  r.coverage_boost = 0.3535;
  EXPECT_EQ(r.explain_text(),
            "beach.jpg\nMatched because:\n  \u2713 a\n  \u2713 b\n  Coverage boost: 0.35\n" +
                d.format_terminal());

  // Keys are compared in iteration order, so this also fixes the order in which they are written.
  Json j = r.debug_dict();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (Tokens{"file_id", "filename", "path", "score", "coverage_boost", "matched_sources",
                    "per_provider_scores", "explanations", "term_details"}));
  EXPECT_EQ(j["per_provider_scores"].dump(), R"({"filename":1.0,"gps":0.5})");
  EXPECT_EQ(j["term_details"][0].dump(),
            R"({"provider":"filename","match_field":"filename","matched_terms":["beach"],)"
            R"("missing_terms":["sun"],"phrases_matched":[],"coverage":0.5})");
}

}  // namespace
}  // namespace lumatrove::search
