// Tests of the fusion engine with stub providers: weights, boost, tie order, paging, vision
// damping and location-cluster expansion.
#include "lumatrove/search/fusion.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <span>

#include "lumatrove/db/read_pool.h"
#include "lumatrove/search/providers.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/search/vision_status.h"
#include "lumatrove/util/text.h"
#include "tests/search/log_capture.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/search_stubs.h"

namespace lumatrove::search {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using Tokens = std::vector<std::string>;
using lumatrove::testing::StubProvider;
using lumatrove::testing::StubVision;

// Builds the detail a stub provider hands back for a file. Terms in `matched` and `missing`
// together stand for the words of the query, so a test must list each query word in one of them
// for the coverage figures to add up.
TermMatchDetail detail(const std::string& provider, Tokens matched, Tokens missing,
                       const std::string& field, Tokens phrases = {}) {
  TermMatchDetail d;
  d.provider = provider;
  d.matched_terms = std::move(matched);
  d.missing_terms = std::move(missing);
  d.phrases_matched = std::move(phrases);
  d.match_field = field;
  return d;
}

// The request keeps its default switches, so a test that needs the boost, a provider or the
// location expansion off sets that flag on the returned value.
SearchRequest req(const std::string& query, std::int64_t limit = 50, std::int64_t offset = 0) {
  SearchRequest r;
  r.query = query;
  r.limit = limit;
  r.offset = offset;
  return r;
}

// Keeps the order of the results, so comparing the ids checks the ranking as well as the
// membership.
std::vector<std::int64_t> ids_of(const std::vector<SearchResult>& results) {
  std::vector<std::int64_t> out;
  for (const auto& r : results) out.push_back(r.file_id);
  return out;
}

// GoogleTest builds a new fixture for each test, so a test begins with its own catalog and sees no
// files or pooled readers of another.
class FusionTest : public ::testing::Test {
 protected:
  // Status and size are fixed because tests rely on them: files with status "extracted" count for
  // the location expansion, and 1234 is the size expected back in results and in the snapshot
  // test.
  std::int64_t file(const std::string& name, const std::string& mime = "image/jpeg") {
    FileSpec spec;
    spec.path = "/vol/default/" + name;
    spec.mime_type = mime;
    spec.status = "extracted";
    spec.size_bytes = 1234;
    return cat.add_file(spec);
  }
  // Coordinates live in the metadata row, not in the file row, so a file made with `file` alone
  // has no position.
  std::int64_t placed(const std::string& name, double lat, double lon) {
    const auto id = file(name);
    cat.add_meta(id, {{"gps_lat", lat}, {"gps_lon", lon}});
    return id;
  }
  // Returned as a shared pointer so that a test can set details or failures, and read the call
  // count, while the engine holds the same provider.
  std::shared_ptr<StubProvider> stub(const std::string& name, FileScores scores) {
    return std::make_shared<StubProvider>(name, scores);
  }
  // Opens `count` of the catalog's pooled readers, as a server that keeps them has.
  void open_pool(std::size_t count) {
    // The ASSERT lines leave this helper alone, not the calling test. The lease below sits in a
    // block of its own so that its readers are back in the pool before an engine asks for them.
    const auto pool = db::ReadPool::for_catalog(cat.conn());
    ASSERT_TRUE(pool);
    { const db::ReadLease warm = pool->lease(count); }
    ASSERT_GE(pool->open_count(), count);
  }

  CatalogFixture cat;
};

TEST_F(FusionTest, WeightedScoresAreAddedAndNormalised) {
  // File a fuses to 1.0 + 0.9 = 1.9 and b to 0.5. Dividing by the best gives 1.0 and 0.26316, and
  // the exact comparison with 0.2632 holds because scores are rounded to four decimals.
  const auto a = file("a.jpg");
  const auto b = file("b.jpg");
  SearchFusionEngine engine({stub("filename", {{a, 1.0}, {b, 0.5}}), stub("ocr", {{a, 1.0}})});
  const auto results = engine.search(cat.conn(), req("beach"));
  ASSERT_EQ(ids_of(results), (std::vector<std::int64_t>{a, b}));
  EXPECT_DOUBLE_EQ(results[0].score, 1.0);
  EXPECT_DOUBLE_EQ(results[1].score, 0.2632);  // 0.5 / 1.9
  EXPECT_EQ(results[0].matched_sources, (Tokens{"filename", "ocr"}));
  EXPECT_EQ(results[0].per_provider_scores, (SourceScores{{"filename", 1.0}, {"ocr", 1.0}}));
  EXPECT_EQ(results[1].per_provider_scores, (SourceScores{{"filename", 0.5}}));
  EXPECT_EQ(results[0].path, "/vol/default/a.jpg");
  EXPECT_EQ(results[0].filename, "a.jpg");
  EXPECT_EQ(results[0].mime_type, "image/jpeg");
  EXPECT_EQ(results[0].size_bytes, 1234);
  // One-word query: no boost, no details, the providers' own sentences.
  EXPECT_DOUBLE_EQ(results[0].coverage_boost, 1.0);
  EXPECT_TRUE(results[0].term_details.empty());
  EXPECT_EQ(results[1].explanations,
            Tokens{"filename explains " + std::to_string(b) + " at 0.500000"});
  EXPECT_EQ(engine.last_total_matched(), 2);
}

TEST_F(FusionTest, CustomWeightsAndUnknownSourcesWeighOne) {
  const auto a = file("a.jpg");
  const auto b = file("b.jpg");
  SearchWeights weights;
  // With this weight the weaker raw score wins: 2.0 x 0.5 = 1.0 against 1.0 x 0.9 = 0.9 for the
  // source that has no weight of its own. The best is already 1.0, so normalising leaves 0.9 as it
  // is.
  weights.archive = 2.0;
  SearchFusionEngine engine({stub("archive", {{a, 0.5}}), stub("custom", {{b, 0.9}})}, weights);
  const auto results = engine.search(cat.conn(), req("x"));
  ASSERT_EQ(ids_of(results), (std::vector<std::int64_t>{a, b}));
  EXPECT_DOUBLE_EQ(results[1].score, 0.9);
}

TEST_F(FusionTest, EqualScoresKeepFirstAppearanceInProviderOrder) {
  // The file of the later provider is added first, so a tie broken by age in the catalog would
  // give the opposite order and fail the test.
  const auto by_ocr = file("ocr.jpg");
  const auto by_name = file("name.jpg");
  // Both files must fuse to exactly 1.0 for the tie to arise. With the default weights the name
  // match would win on score alone.
  SearchWeights equal;
  equal.ocr = 1.0;
  SearchFusionEngine engine({stub("filename", {{by_name, 1.0}}), stub("ocr", {{by_ocr, 1.0}})},
                            equal);
  EXPECT_EQ(ids_of(engine.search(cat.conn(), req("x"))),
            (std::vector<std::int64_t>{by_name, by_ocr}));
}

TEST_F(FusionTest, CoverageBoostMultipliesAndExplainsFromDetails) {
  const auto full = file("full.jpg");
  const auto half = file("half.jpg");
  auto name = stub("filename", {{full, 1.0}, {half, 1.0}});
  // Details are looked up by file id and set before the search. The first file covers both words
  // and the phrase, the second one word of two.
  name->details[full] = detail("filename", {"orange", "coffee"}, {}, "filename", {"orange coffee"});
  name->details[half] = detail("filename", {"orange"}, {"coffee"}, "folder");
  SearchFusionEngine engine({name});
  const auto results = engine.search(cat.conn(), req("orange coffee"));
  ASSERT_EQ(ids_of(results), (std::vector<std::int64_t>{full, half}));
  EXPECT_DOUBLE_EQ(results[0].coverage_boost, 1.0);  // 1.0 + 0.15, clamped
  // Half the words matched gives 0.5 to the power 1.5, about 0.3536, so a partial match loses far
  // more than half its score. Both files fused to 1.0 beforehand, which is why the final score
  // below is the boost itself, rounded.
  EXPECT_NEAR(results[1].coverage_boost, 0.3536, 1e-4);
  EXPECT_DOUBLE_EQ(results[1].score, 0.3536);
  EXPECT_EQ(results[1].term_details.size(), 1u);
  EXPECT_EQ(results[0].explanations,
            Tokens{"FILENAME [filename] matched: 'orange', 'coffee' | phrases: \"orange coffee\""});
  EXPECT_EQ(results[1].explanations,
            Tokens{"FILENAME [folder] matched: 'orange' | missing: 'coffee'"});

  // The same engine and the same details are used again, so the flag is the sole difference: the
  // half match returns to its full score, and its stored detail must not show up in the result.
  SearchRequest off = req("orange coffee");
  off.enable_coverage_boost = false;
  const auto plain = engine.search(cat.conn(), off);
  EXPECT_DOUBLE_EQ(plain[1].score, 1.0);
  EXPECT_TRUE(plain[1].term_details.empty());
}

TEST_F(FusionTest, ADetailWithoutTermsFallsBackToTheProviderSentence) {
  const auto a = file("a.jpg");
  SearchFusionEngine engine({stub("filename", {{a, 1.0}})});
  // The query needs two words, because a one-word query asks for no details and would give the
  // provider's sentence anyway.
  const auto results = engine.search(cat.conn(), req("two words"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].explanations,
            Tokens{"filename explains " + std::to_string(a) + " at 1.000000"});
  // A boost of zero brings the score to nothing but does not drop the file: it is still on the
  // page with its explanation.
  EXPECT_DOUBLE_EQ(results[0].coverage_boost, 0.0);  // nothing matched
}

TEST_F(FusionTest, AFailingDetailCountsAsAnEmptyDetailNamingTheProvider) {
  const auto a = file("a.jpg");
  auto name = stub("filename", {{a, 1.0}});
  name->detail_throws = true;
  SearchFusionEngine engine({name});
  const auto results = engine.search(cat.conn(), req("two words"));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].term_details.size(), 1u);
  // The provider threw before giving a detail, so the name found here has to be filled in by the
  // engine.
  EXPECT_EQ(results[0].term_details[0].provider, "filename");
  EXPECT_TRUE(results[0].term_details[0].matched_terms.empty());
}

TEST_F(FusionTest, PagingCutsTheSortedListAndCountsEverything) {
  std::vector<std::int64_t> files;
  FileScores scores;
  for (int i = 0; i < 5; ++i) {
    files.push_back(file("f" + std::to_string(i) + ".jpg"));
    // Scores fall from 1.0 to 0.6 in the order the files are made, so the expected pages can be
    // written as plain indexes into `files`.
    scores.insert_or_assign(files.back(), 1.0 - 0.1 * i);
  }
  SearchFusionEngine engine({stub("filename", scores)});
  // The cases cover a first page, the last two files, an offset past the end, a negative offset
  // that acts as 0, and limits of zero or less that give an empty page.
  const struct {
    std::int64_t limit, offset;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {2, 0, {files[0], files[1]}},
      {2, 3, {files[3], files[4]}},
      {2, 9, {}},
      {2, -4, {files[0], files[1]}},
      {0, 0, {}},
      {-1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    EXPECT_EQ(ids_of(engine.search(cat.conn(), req("x", c.limit, c.offset))), c.expected);
    // The total is taken before the page is cut, so it stays 5 even where the page is empty.
    EXPECT_EQ(engine.last_total_matched(), 5);
  }
}

TEST_F(FusionTest, NothingToSearchGivesAnEmptyListAndResetsTheFacts) {
  const auto a = file("a.jpg");
  auto name = stub("filename", {{a, 1.0}});
  auto broken = stub("ocr", {{a, 1.0}});
  broken->throws = true;
  SearchFusionEngine engine({name, broken});
  // This search leaves a total of 1 behind. Without it the zero checked after the blank query
  // could be a mere starting value and would not show a reset.
  EXPECT_EQ(engine.search(cat.conn(), req("x")).size(), 1u);  // the failing provider counts empty
  EXPECT_EQ(engine.search(cat.conn(), req("   ")).size(), 0u);
  EXPECT_EQ(engine.last_total_matched(), 0);
  // One call from the first search and none from the second: a query of blanks ends before the
  // providers run.
  EXPECT_EQ(name->calls, 1);
}

TEST_F(FusionTest, SwitchedOffProvidersDoNotRunAndVisionReportsNotRequested) {
  const auto a = file("a.jpg");
  auto name = stub("filename", {{a, 1.0}});
  // The first map holds the scores that are fused, the second the raw similarities that the engine
  // keeps for reading after the search.
  auto vision = std::make_shared<StubVision>(FileScores{{a, 1.0}}, FileScores{{a, 0.3}});
  SearchFusionEngine engine({name, vision});
  EXPECT_EQ(engine.last_vision_status()["skip_reason"], "not_attempted");
  // Fills the raw similarities first, so that the emptiness checked after the second search shows
  // that old values were cleared.
  engine.search(cat.conn(), req("x"));
  EXPECT_EQ(engine.last_vision_raw_similarity().size(), 1u);

  SearchRequest off = req("x");
  off.enable_filename = false;
  off.enable_vision = false;
  EXPECT_TRUE(engine.search(cat.conn(), off).empty());
  EXPECT_EQ(name->calls, 1);
  EXPECT_EQ(engine.last_vision_status()["skip_reason"], "not_requested");
  EXPECT_TRUE(engine.last_vision_raw_similarity().empty());
  // Without a vision provider the status is the idle record.
  EXPECT_EQ(SearchFusionEngine({name}).last_vision_status(), vision_status_idle());
}

// A file found by vision alone with a low raw similarity is capped just beneath the lowest lexical
// score. The raw similarity decides, not the fused score: 0.22 is damped although it fused to 0.6,
// while 0.30 keeps its 0.5 and stays above a lexical match.
TEST_F(FusionTest, WeakVisionOnlyMatchesRankBelowEveryLexicalMatch) {
  const auto strong = file("strong.jpg");
  const auto weak_lex = file("weaklex.jpg");
  const auto weak_vis = file("weakvis.jpg");
  const auto good_vis = file("goodvis.jpg");
  SearchWeights w;
  w.vision = 1.0;
  // Fused before normalisation: strong 1.0, weak_lex 0.4, weak_vis 0.6, good_vis 0.5.
  SearchFusionEngine engine(
      {stub("filename", {{strong, 1.0}, {weak_lex, 0.4}}),
       std::make_shared<StubVision>(FileScores{{weak_vis, 0.6}, {good_vis, 0.5}},
                                    FileScores{{weak_vis, 0.22}, {good_vis, 0.30}})},
      w);
  const auto results = engine.search(cat.conn(), req("x"));
  // By fused score alone the order would be strong, weak_vis, good_vis, weak_lex. Damping moves
  // weak_vis from second place to last.
  ASSERT_EQ(ids_of(results), (std::vector<std::int64_t>{strong, good_vis, weak_lex, weak_vis}));
  EXPECT_DOUBLE_EQ(results[1].score, 0.5);
  EXPECT_DOUBLE_EQ(results[3].score, 0.396);  // 0.99 x 0.4
}

TEST_F(FusionTest, FilesGoneFromTheCatalogAreLeftOutOfThePage) {
  const auto a = file("a.jpg");
  // The second id belongs to no file of the catalog, as when an index still holds an entry for a
  // deleted file.
  SearchFusionEngine engine({stub("filename", {{a, 1.0}, {987654, 0.9}})});
  const auto results = engine.search(cat.conn(), req("x"));
  EXPECT_EQ(ids_of(results), std::vector<std::int64_t>{a});
  // The missing file is dropped while the page is filled, after counting, so the total can be
  // larger than the number of results a caller can page through.
  EXPECT_EQ(engine.last_total_matched(), 2);
}

// Records the query of every search handed to it; finds nothing.
class QueryRecorder : public SearchProvider {
 public:
  // The name ties the recorder to the filename switch, which is on by default, so the engine does
  // call it.
  std::string name() const override { return "filename"; }
  FileScores search(db::Connection&, const SearchRequest& request) override {
    queries.push_back(request.query);
    return {};
  }
  std::string explain(const std::string&, std::int64_t, double) override { return {}; }

  std::vector<std::string> queries;
};

// Numbers the words from 0 and ends with a blank: a count of 3 with stem "w" gives "w0 w1 w2 ".
std::string words(std::size_t count, const std::string& stem) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += stem + std::to_string(i) + " ";
  return out;
}

// Regression: a 100 KB query of one repeated word took 21 s, every provider working on every
// repeat; pasted text of thousands of distinct words did the same.
TEST_F(FusionTest, HugeQueriesReachTheProvidersCutToTheBounds) {
  std::string repeated;
  while (repeated.size() < 100000) repeated += "word ";
  const std::string distinct = words(5000, "w");
  // Words of 27 to 29 letters use up the character bound much faster than the short ones, so a cut
  // by length that split a word would show here.
  const std::string long_words = words(200, "abcdefghijklmnopqrstuvwxyz");
  Tokens first64;
  for (std::size_t i = 0; i < kMaxQueryTerms; ++i) first64.push_back("w" + std::to_string(i));

  struct Case {
    const char* name;
    std::string query;
  } cases[] = {{"repeated", repeated}, {"distinct", distinct}, {"long words", long_words}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<QueryRecorder>();
    SearchFusionEngine engine({recorder});
    engine.search(cat.conn(), req(c.query));
    ASSERT_EQ(recorder->queries.size(), 1u);
    const std::string& handed = recorder->queries.front();
    // The bound is in code points, not bytes, so text outside ASCII must be measured the same way.
    EXPECT_LE(util::cp_count(handed), kMaxQueryChars);
    const Tokens terms = tokenize(handed);
    ASSERT_FALSE(terms.empty());
    const Tokens original = tokenize(c.query);
    // The handed terms are the original's first distinct ones, each once: none cut in half,
    // none reordered.
    const std::set<std::string> unique(terms.begin(), terms.end());
    EXPECT_EQ(unique.size(), terms.size());
    EXPECT_LE(terms.size(), kMaxQueryTerms);
    // Rebuilds the expected terms from the uncut query: walk it in order, keep first occurrences,
    // and stop at as many as were handed on. A halved word, a skipped one or a changed order makes
    // the comparison fail.
    Tokens first_distinct;
    for (const auto& t : original) {
      if (std::find(first_distinct.begin(), first_distinct.end(), t) == first_distinct.end())
        first_distinct.push_back(t);
      // Stopping here also keeps the linear lookup above cheap, since the list cannot grow past
      // the number of handed terms.
      if (first_distinct.size() == terms.size()) break;
    }
    EXPECT_EQ(terms, first_distinct);
  }

  auto recorder = std::make_shared<QueryRecorder>();
  SearchFusionEngine engine({recorder});
  engine.search(cat.conn(), req(distinct));
  // The loop above would accept a query cut far too short. This check pins the count: short
  // distinct words must fill the term bound completely.
  EXPECT_EQ(tokenize(recorder->queries.at(0)), first64);
  // A query within the bounds is handed on as typed.
  engine.search(cat.conn(), req("New-York \"new york\" st* "));
  // Capitals, hyphen, quotes, star and the trailing blank all survive, so a query that needs no
  // cutting is not rebuilt from its tokens.
  EXPECT_EQ(recorder->queries.at(1), "New-York \"new york\" st* ");
}

TEST_F(FusionTest, AFailingProviderIsLoggedAndTheOthersStillCount) {
  const auto a = file("a.jpg");
  auto broken = stub("ocr", {{a, 1.0}});
  broken->throws = true;
  // The failing provider stands first, so the file is found only if the engine carries on after
  // the failure.
  SearchFusionEngine engine({broken, stub("filename", {{a, 1.0}})});
  // Must exist before the search runs, as the message is written during it.
  lumatrove::testing::LogCapture log;
  EXPECT_EQ(ids_of(engine.search(cat.conn(), req("beach"))), (std::vector<std::int64_t>{a}));
  EXPECT_NE(log.text().find("provider 'ocr' search failed (no candidates): InternalError: "
                            "provider broke"),
            std::string::npos)
      << log.text();
}

// Arguments are latitude and longitude of one point, then of the other, in degrees. The figures
// fit a radius of 6371 km: one degree is 6371 x pi / 180 = 111.195 km, and half the circle is
// 20015.087 km. The opposite point also checks the far end of the formula, where rounding matters
// most.
TEST(DistanceKm, HaversineOnTheEarthSphere) {
  EXPECT_NEAR(SearchFusionEngine::distance_km(0, 0, 1, 0), 111.195, 1e-3);
  EXPECT_DOUBLE_EQ(SearchFusionEngine::distance_km(48.6, -2.0, 48.6, -2.0), 0.0);
  EXPECT_NEAR(SearchFusionEngine::distance_km(0, 0, 0, 180), 20015.087, 1e-3);
}

// Anchors around Saint-Malo; one degree of latitude is about 111.2 km.
constexpr double kLat = 48.65;
constexpr double kLon = -2.0;
// Degrees of latitude in one kilometre: `kLat + 2.5 * kKmLat` lies 2.5 km north of the base. Test
// points share one longitude, so their distances depend on latitude alone.
constexpr double kKmLat = 1.0 / 111.195;

class ClusterTest : public FusionTest {
 protected:
  // `near` anchors within a kilometre of (base, kLon), `far` ones 50 km north, `bare` ones
  // without coordinates, scored best first in that order.
  FileScores anchors(int near, int far, int bare, double base = kLat) {
    FileScores scores;
    int n = 0;
    // Each file scores 0.001 less than the one before, so ten anchors run from 1.000 to 0.991 and
    // the order has no ties.
    const auto add = [&](std::int64_t id) { scores.insert_or_assign(id, 1.0 - 0.001 * n++); };
    // The base goes into the file names so that several groups of anchors in one catalog get
    // different paths.
    const std::string tag = std::to_string(base);
    for (int i = 0; i < near; ++i) {
      // Neighbouring anchors are 100 m apart, so eight of them span 0.7 km and each lies within a
      // kilometre of the others.
      add(placed(tag + "near" + std::to_string(i) + ".jpg", base + 0.1 * i * kKmLat, kLon));
    }
    for (int i = 0; i < far; ++i) {
      add(placed(tag + "far" + std::to_string(i) + ".jpg", base + 50 * kKmLat + i * 0.01, kLon));
    }
    for (int i = 0; i < bare; ++i) add(file(tag + "bare" + std::to_string(i) + ".jpg"));
    return scores;
  }
};

TEST_F(ClusterTest, GpsMatchExpandsAroundTheDensestAnchor) {
  const auto scores = anchors(8, 2, 0);
  const auto one_km = placed("neighbour.jpg", kLat + 1.0 * kKmLat, kLon);
  const auto outside = placed("outside.jpg", kLat + 2.5 * kKmLat, kLon);
  SearchFusionEngine engine({stub("gps", scores)});
  const auto results = engine.search(cat.conn(), req("malo"));
  // Ten matches plus the one file added by location: the total includes expanded files.
  EXPECT_EQ(engine.last_total_matched(), 11);
  const auto expansion = engine.last_location_expansion();
  ASSERT_TRUE(expansion.contains(one_km));
  EXPECT_FALSE(expansion.contains(outside));
  EXPECT_EQ(expansion.at(one_km).anchor_count, 8);
  // The distance is measured from the chosen anchor, here the first at the base, and not from the
  // nearest one, which is 0.7 km north and would give 0.3 km.
  EXPECT_NEAR(expansion.at(one_km).distance_km, 1.0, 1e-3);
  const SearchResult& added = results.back();
  ASSERT_EQ(added.file_id, one_km);
  // Far below the weakest real match at 0.991, which is why the added file can be looked for at
  // the end of the list.
  EXPECT_DOUBLE_EQ(added.score, 0.24);
  EXPECT_EQ(added.matched_sources, Tokens{"location_cluster"});
  EXPECT_DOUBLE_EQ(added.per_provider_scores.at("location_cluster"), 0.24);
  EXPECT_EQ(added.explanations,
            Tokens{"GPS coordinates within 1.0 km of this search's other matches (same location "
                   "cluster)"});
  EXPECT_DOUBLE_EQ(added.coverage_boost, 1.0);

  SearchRequest no_expand = req("malo");
  no_expand.expand_locations = false;
  // The ten matches remain without the neighbour, and the record of the earlier expansion is
  // emptied.
  EXPECT_EQ(engine.search(cat.conn(), no_expand).size(), 10u);
  EXPECT_TRUE(engine.last_location_expansion().empty());
}

TEST_F(ClusterTest, WithoutAGpsMatchTheAnchorsNeedMoreEvidence) {
  // Two shares are tested: how many of the matches have coordinates, and how many of those lie in
  // the densest spot. The third case fails the first share at 11 of 20, or 55%, and the last fails
  // the second at 8 of 12, about 67%.
  const struct {
    int near, far, bare;
    bool expands;
  } cases[] = {
      {4, 0, 0, false},  // fewer than 5 anchors with coordinates
      {9, 3, 8, true},   // 12 of 20 with coordinates (60%), 9 of 12 dense (75%)
      {9, 2, 9, false},  // 11 of 20 with coordinates
      {8, 4, 0, false},  // 8 of 12 dense is below 70%
  };
  double base = 10.0;  // each case a degree apart, so earlier cases stay outside the window
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.near) + "/" + std::to_string(c.far) + "/" +
                 std::to_string(c.bare));
    base += 1.0;
    const auto scores = anchors(c.near, c.far, c.bare, base);
    // The neighbour is not among the scored files, so it can enter the record only through
    // expansion.
    const auto neighbour =
        placed(std::to_string(base) + "neighbour.jpg", base + 0.5 * kKmLat, kLon);
    // The stub is a filename provider on purpose: a source named "gps" would count as a location
    // match and bring the looser rule into play.
    SearchFusionEngine engine({stub("filename", scores)});
    engine.search(cat.conn(), req("x"));
    EXPECT_EQ(engine.last_location_expansion().contains(neighbour), c.expands);
  }
}

TEST_F(ClusterTest, AWideWindowAddsItsFirstCountedFilesInCoordinateOrder) {
  const auto scores = anchors(8, 2, 0);
  // 13,000 neighbours half a kilometre north, in coordinate order by number: the first 8,500
  // removed (they do not count), the rest extracted, so that the first rows read hold too few
  // counted files and the cut at 4,000 falls among the later ones.
  const auto template_id = file("template.jpg");
  // Copies the template row 13,000 times in one statement. The running number is added to path,
  // file name and inode so that the copies stay distinct.
  cat.conn().execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 13000) "
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, mime_type, "
      "status, inode) SELECT drive_id, scan_id, path || '-' || i, filename || '-' || i, "
      "extension, size_bytes, mime_type, CASE WHEN i <= 8500 THEN 'removed' ELSE 'extracted' "
      "END, inode + i FROM files, n WHERE id = ?",
      {template_id});
  // Latitude grows by a ten-millionth of a degree per id, about 145 m over the whole set, so the
  // copies stay inside the cluster radius and their id order equals their coordinate order. The
  // template itself gets no coordinates.
  cat.conn().execute(
      "INSERT INTO file_metadata (file_id, gps_lat, gps_lon) SELECT id, ? + (id - ?) * 1e-7, ? "
      "FROM files WHERE id > ?",
      {kLat + 0.5 * kKmLat, template_id, kLon, template_id});
  // Pooled connections see committed rows only, so without this the second round below could not
  // find the neighbours.
  cat.conn().commit();
  // What one read joined to the files gives: the counted files of the window in the order of
  // the coordinate index, the first 4,000, less the anchors, which are matches already.
  std::vector<std::int64_t> expected;
  cat.conn().for_each(
      "SELECT m.file_id AS id FROM file_metadata m JOIN files f ON f.id = m.file_id WHERE "
      "m.gps_lat BETWEEN ? AND ? AND m.gps_lon IS NOT NULL AND f.status IN ('extracted', "
      "'skipped', 'unsupported') ORDER BY m.gps_lat, m.gps_lon, m.file_id LIMIT 4000",
      {kLat - 0.01, kLat + 0.01}, [&](const Row& row) {
        const auto id = row["id"].get<std::int64_t>();
        if (!scores.contains(id)) expected.push_back(id);
      });
  // These two checks guard the setup: the limit was reached, less at most eight anchors, and the
  // first counted neighbour comes after the 8,500 removed ones.
  ASSERT_GT(expected.size(), 3900u);
  ASSERT_GT(expected.front(), template_id + 8500);
  // The caller's connection comes first because the pool stays open once warmed. Both ways of
  // reading must give the same files, however the window is split among the connections.
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "on pooled connections" : "on the caller's connection");
    if (pooled) open_pool(4);
    SearchFusionEngine engine({stub("gps", scores)});
    engine.set_read_lanes(4);
    engine.search(cat.conn(), req("malo"));
    std::vector<std::int64_t> added;
    for (const auto& [file_id, near] : engine.last_location_expansion()) added.push_back(file_id);
    EXPECT_EQ(added, expected);
  }
}

}  // namespace
}  // namespace lumatrove::search

namespace lumatrove::search {
namespace {

TEST(DefaultEngine, StMaloFindsTheSaintMaloPhotoWithItsExplanations) {
  CatalogFixture cat;
  // Forty photos from another place, so that a hit on the right one is a choice and not the only
  // possibility.
  for (int i = 0; i < 40; ++i) {
    FileSpec spec;
    spec.path = "/vol/default/Photos/Lyon/IMG_" + std::to_string(1000 + i) + ".JPG";
    spec.status = "extracted";
    const auto id = cat.add_file(spec);
    cat.add_meta(id, {{"gps_location", "Lyon Auvergne-Rhone-Alpes France"}});
    // The place is written both to the metadata and to the text index. The other text columns stay
    // blank, so a match can come from the place or the path alone.
    cat.add_fts(id, "", "", "", "", "Lyon Auvergne-Rhone-Alpes France");
  }
  FileSpec spec;
  spec.path = "/vol/default/Photos/Saint-Malo/IMG_2041.JPG";
  spec.status = "extracted";
  spec.mime_type = "image/jpeg";
  const auto malo = cat.add_file(spec);
  cat.add_meta(malo, {{"gps_location", "Saint-Malo Bretagne France"}});
  cat.add_fts(malo, "", "", "", "", "Saint-Malo Bretagne France");

  const auto engine = build_default_engine();
  ASSERT_EQ(engine->providers().size(), 5u);
  SearchRequest request;
  // Two words, so details and boost come into play, and "st" has to match "Saint" in both the
  // folder name and the place.
  request.query = "st malo";
  const auto results = engine->search(cat.conn(), request);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].file_id, malo);
  // The document-text provider searches every indexed column, so the place text matches it too,
  // while its detail looks at the document text alone.
  EXPECT_EQ(results[0].matched_sources, (Tokens{"filename", "ocr", "gps"}));
  EXPECT_EQ(results[0].explanations,
            (Tokens{"FILENAME [folder] matched: 'st', 'malo'",
                    "OCR [extracted_text] matched:  | missing: 'st', 'malo'",
                    "GPS [gps_location] matched: 'st', 'malo'"}));
  // The document-text detail misses both words, yet the boost stays full: words found by another
  // provider count for the file as a whole.
  EXPECT_DOUBLE_EQ(results[0].coverage_boost, 1.0);
  EXPECT_DOUBLE_EQ(results[0].score, 1.0);
  EXPECT_EQ(results[0].mime_type, "image/jpeg");
}

// A stub that can read through connections of its own: it records the first connection it was
// given and how many (one when asked through `search`), runs `on_search` on it, and answers with
// its fixed scores.
class LaneStub : public StubProvider, public LaneSearch {
 public:
  using StubProvider::StubProvider;
  FileScores search_on(std::span<db::Connection* const> lanes,
                       const SearchRequest& request) override {
    // Recorded before the base class can throw, so a failing stub still tells which connection it
    // was given. `lanes` must hold at least one connection.
    given = lanes.front();
    lane_count = lanes.size();
    if (on_search) on_search(*lanes.front());
    // The base version is named outright. A plain call to `search` would come back to the override
    // below, which calls this method again without end.
    return StubProvider::search(*lanes.front(), request);
  }
  FileScores search(db::Connection& conn, const SearchRequest& request) override {
    // Wraps the single connection as a list of one, so both entry points share the same recording.
    // The array lives until the call returns.
    db::Connection* const lanes[] = {&conn};
    return search_on(lanes, request);
  }

  // Borrowed and meant for comparing addresses after the search, not for reading through.
  db::Connection* given = nullptr;
  std::size_t lane_count = 0;
  std::function<void(db::Connection&)> on_search;
};

TEST_F(FusionTest, ProvidersGetConnectionsOfTheirOwnOnlyWhenTheySeeWhatTheCallerSees) {
  const auto a = file("a.jpg");
  const auto b = file("b.jpg");
  struct Case {
    const char* name;
    std::size_t lanes;
    bool open_transaction;  // the caller holds changes no other connection sees
    bool pool_open;         // the pooled readers are open already (a server)
    bool own_connections;
  };
  // A one-off search over a small index comes first: the later cases leave the pool open.
  for (const Case& c : {Case{"one-off over a small index", 2, false, false, false},
                        Case{"committed catalog", 2, false, true, true},
                        Case{"open transaction", 2, true, true, false},
                        Case{"one after another", 0, false, true, false}}) {
    SCOPED_TRACE(c.name);
    if (c.pool_open) open_pool(4);
    if (c.open_transaction) {
      // Left uncommitted on purpose: a pooled reader would still see the old size, so the engine
      // has to stay on the caller's connection.
      cat.conn().execute("UPDATE files SET size_bytes = 7 WHERE id = ?", {a});
    }
    auto name = std::make_shared<LaneStub>("filename", FileScores{{a, 1.0}});
    auto text = std::make_shared<LaneStub>("ocr", FileScores{{b, 1.0}});
    // An ordinary stub without lane support. It shares file b with the text stub, so b adds up two
    // sources and outranks a.
    auto plain = stub("gps", {{b, 1.0}});
    SearchFusionEngine engine({name, text, plain});
    engine.set_read_lanes(c.lanes);
    // Fused in provider order whichever finished first: b (ocr and gps) before a.
    EXPECT_EQ(ids_of(engine.search(cat.conn(), req("x"))), (std::vector<std::int64_t>{b, a}));
    EXPECT_EQ(plain->calls, 1);
    for (const LaneStub* p : {name.get(), text.get()}) {
      EXPECT_EQ(p->given != &cat.conn(), c.own_connections);
      // With two lanes and two providers able to use them, the four readers opened above are just
      // enough. A provider on the caller's connection gets that one alone.
      EXPECT_EQ(p->lane_count, c.own_connections ? c.lanes : 1u);
    }
    if (c.own_connections) EXPECT_NE(name->given, text->given);
    // Undoes the open change so that the next case starts from the committed catalog.
    cat.conn().rollback();
  }
}

TEST_F(FusionTest, ACommitLandingDuringTheSearchIsNotSeenByTheOtherProviders) {
  const auto a = file("a.jpg");
  db::Connection writer = cat.open_second();
  // Makes the order certain whichever thread runs first: the second provider waits until the first
  // has committed.
  std::latch written(1);
  Json seen;
  // The first provider commits a change; the second reads only once it has landed.
  auto first = std::make_shared<LaneStub>("filename", FileScores{{a, 1.0}});
  first->on_search = [&](db::Connection&) {
    writer.execute("UPDATE files SET size_bytes = 999 WHERE id = ?", {a});
    writer.commit();
    written.count_down();
  };
  auto second = std::make_shared<LaneStub>("ocr", FileScores{{a, 1.0}});
  second->on_search = [&](db::Connection& conn) {
    written.wait();
    // Written while the provider runs and read after the search has returned. A connection whose
    // view began only at this read would give 999.
    seen = conn.scalar("SELECT size_bytes FROM files WHERE id = ?", {a});
  };
  SearchFusionEngine engine({first, second});
  // One connection for each of the two providers, which matches the two readers opened next.
  engine.set_read_lanes(1);
  open_pool(2);
  ASSERT_EQ(engine.search(cat.conn(), req("x")).size(), 1u);
  EXPECT_EQ(seen, 1234);  // the catalog as it was when the search began
  // Shows that the commit did land, so the old size above came from a fixed view, and that the
  // caller's own connection is not held back at that view afterwards.
  EXPECT_EQ(cat.conn().scalar("SELECT size_bytes FROM files WHERE id = ?", {a}), 999);
}

TEST_F(FusionTest, AProviderFailingOnItsOwnConnectionIsLoggedAndCountsAsNoResult) {
  const auto a = file("a.jpg");
  const auto b = file("b.jpg");
  auto name = std::make_shared<LaneStub>("filename", FileScores{{a, 1.0}});
  auto broken = std::make_shared<LaneStub>("ocr", FileScores{{b, 1.0}});
  // The stub throws after recording its connection, so the check further down can show that the
  // failure happened away from the caller's connection.
  broken->throws = true;
  SearchFusionEngine engine({name, broken});
  engine.set_read_lanes(2);
  open_pool(4);
  lumatrove::testing::LogCapture log;
  const auto results = engine.search(cat.conn(), req("x"));
  ASSERT_EQ(ids_of(results), std::vector<std::int64_t>{a});
  EXPECT_EQ(results[0].matched_sources, Tokens{"filename"});
  EXPECT_NE(broken->given, &cat.conn());
  EXPECT_NE(log.text().find("provider 'ocr' search"), std::string::npos) << log.text();
}

TEST_F(FusionTest, AReplacedPageReaderIsThePagesOnlySourceOfFileFacts) {
  const auto kept = file("kept.jpg");
  const auto left_out = file("left_out.jpg");
  SearchFusionEngine engine({stub("filename", {{kept, 1.0}, {left_out, 0.5}})});
  std::vector<std::int64_t> asked;
  // The reader gets the ids of the page and returns rows by id. Its facts differ on purpose from
  // those in the catalog, so a value taken from the catalog would show.
  engine.set_page_reader([&](db::Connection&, const std::vector<std::int64_t>& ids) {
    asked = ids;
    std::map<std::int64_t, SearchFusionEngine::FileFacts> rows;
    rows[kept] = {.file_id = kept,
                  .path = "/elsewhere/renamed.jpg",
                  .filename = "renamed.jpg",
                  .mime_type = "image/png",
                  .size_bytes = 7};
    return rows;
  });
  const auto results = engine.search(cat.conn(), req("x"));
  // The ids arrive in ranking order, and the file the reader will leave out is asked for too.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{kept, left_out}));
  ASSERT_EQ(results.size(), 1u);  // a file the reader does not give is left off the page
  EXPECT_EQ(results[0].filename, "renamed.jpg");
  EXPECT_EQ(results[0].mime_type, "image/png");
  EXPECT_EQ(results[0].size_bytes, 7);
}

}  // namespace
}  // namespace lumatrove::search
