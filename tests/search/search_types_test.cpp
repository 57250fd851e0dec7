/*
 * Fixes the behaviour of the plain data types that pass through a search. A request sets the
 * candidate budget and the provider switches, ranked id lists become scores, and weights are
 * looked up by provider name. A result then explains itself as text or JSON, including its term
 * details. The expected strings are exact, so a change in wording, spacing or key order fails
 * here.
 */
#include "lumatrove/search/search_types.h"
#include "lumatrove/util/json.h"

#include <gtest/gtest.h>

#include "tests/search/term_detail.h"

namespace lumatrove::search {
namespace {

using testing::detail;
using testing::Tokens;

// The score is 1 divided by the position, counted from 1. FileScores keeps insertion order, which
// items() exposes.
TEST(RankToScore, ReciprocalRanksInListOrder) {
  FileScores s = rank_to_score({42, 7, 99});
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.items()[0], (std::pair<std::int64_t, double>{42, 1.0}));
  EXPECT_DOUBLE_EQ(s.at(7), 0.5);
  EXPECT_NEAR(s.at(99), 1.0 / 3, 1e-12);
  EXPECT_TRUE(rank_to_score({}).empty());
  // A repeated id keeps its first place with the later position's score.
  FileScores r = rank_to_score({5, 6, 5});
  EXPECT_EQ(r.items().front().first, 5);
  EXPECT_NEAR(r.at(5), 1.0 / 3, 1e-12);
}

// Both the lower and the upper bound are covered: limit -5 gives 4, and 50 with offset 3800 would
// be 15400 but stops at 4000. The INT64_MAX row would overflow if limit and offset were simply
// added.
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

// provider_switch keeps "off" and "no such switch" apart, while provider_enabled reduces both to a
// bool and lets unknown names through.
TEST(SearchRequest, ProviderSwitchesByName) {
  SearchRequest r;
  r.enable_ocr = false;
  EXPECT_EQ(r.provider_switch("ocr"), false);
  EXPECT_EQ(r.provider_switch("filename"), true);
  EXPECT_EQ(r.provider_switch("location_cluster"), std::nullopt);
  EXPECT_FALSE(r.provider_enabled("ocr"));
  EXPECT_TRUE(r.provider_enabled("custom"));
}

// An unlisted provider counts at full weight, so adding one needs no entry here unless it should
// weigh less.
TEST(SearchWeights, KnownNamesAndDefault) {
  SearchWeights w;
  EXPECT_DOUBLE_EQ(w.weight_for("ocr"), 0.9);
  EXPECT_DOUBLE_EQ(w.weight_for("archive"), 0.4);
  EXPECT_DOUBLE_EQ(w.weight_for("location_cluster"), 1.0);
}

// Two matched terms of three give 67% after rounding; phrases do not count towards the coverage.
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

  // The coverage value in each term detail is computed, here 1 matched of 2 terms = 0.5, and empty
  // lists are written out as [].
  Json j = r.to_debug_json();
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
