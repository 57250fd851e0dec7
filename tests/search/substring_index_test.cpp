// The trigram-served substring searches against the plain scans they stand in for, the upkeep of
// the trigram tables by every writer of their columns, and deleted files in the fused results.
#include <gtest/gtest.h>

#include <random>

#include "lumatrove/db/migrations.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/repository_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/search/fusion.h"
#include "lumatrove/search/providers.h"
#include "lumatrove/search/tokens.h"
#include "tests/search/log_capture.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::search {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;

// Name parts chosen to trip a substring index: accents in both cases, LIKE wildcards, words of
// one and two characters, repeats, case changes and non-Latin scripts.
const std::vector<std::string> kParts = {"Été",
                                         "été",
                                         "ÉTÉ",
                                         "São",
                                         "SAO",
                                         "sao_paulo",
                                         "100%",
                                         "50%_off",
                                         "img_1234",
                                         "IMG-1234",
                                         "IMG1234",
                                         "a_b",
                                         "x",
                                         "ab",
                                         "report",
                                         "Report",
                                         "REPORT",
                                         "report_report",
                                         "Straße",
                                         "Ελλάδα",
                                         "ümlaut",
                                         "naïve",
                                         "Björk",
                                         "tax-return",
                                         "Mont-Saint-Michel",
                                         "St Malo",
                                         "saint-malo",
                                         "%%",
                                         "__init__",
                                         "café",
                                         "CAFÉ",
                                         "new york",
                                         "new_york",
                                         "Love",
                                         "love love",
                                         "Jazz",
                                         "Nina Simone",
                                         "README.md",
                                         "src/main.c",
                                         "i"};

// fill() draws one of these for each file with equal chance, so about one file in ten is removed.
const std::vector<std::string> kStatuses = {"extracted", "skipped", "unsupported", "cataloged",
                                            "hashed",    "error",   "io_error",    "timeout",
                                            "removed",   "embedded"};

// Queries that put the index to the test: terms too short to hold a trigram, LIKE wildcards,
// accented words with and without their accents, abbreviations, words spread over several name
// parts, and a word that no part contains. The order matters to the trace text of the comparison
// below, which finds the query from a position.
const std::vector<std::string> kQueries = {"img_1234",
                                           "IMG 1234",
                                           "img1234",
                                           "été",
                                           "ete",
                                           "ÉTÉ",
                                           "sao",
                                           "são paulo",
                                           "100%",
                                           "50% off",
                                           "a_b",
                                           "x",
                                           "ab",
                                           "i",
                                           "report report",
                                           "REPORT",
                                           "report",
                                           "straße",
                                           "ελλάδα",
                                           "björk",
                                           "st malo",
                                           "mt",
                                           "new york",
                                           "__init__",
                                           "_",
                                           "%",
                                           "caf",
                                           "café",
                                           "tax return",
                                           "report xyz",
                                           "love",
                                           "love love",
                                           "jazz nina",
                                           "readme",
                                           "main",
                                           "main.c",
                                           "src",
                                           "ümlaut naïve",
                                           "xylophone",
                                           "sai",
                                           "mont saint michel",
                                           "a b c",
                                           "x report",
                                           "ab jazz love",
                                           "i love",
                                           "é",
                                           "st",
                                           "md",
                                           "mt vernon"};

class SubstringIndexTest : public ::testing::Test {
 protected:
  // Joins one to `most` random name parts, with a separator drawn for each joint. The separators
  // must not be empty: their size less one is the upper bound of the draw and would wrap around.
  // The generator is taken by reference so that each call continues the same sequence.
  std::string parts(std::mt19937& rng, int most, const char* separators) {
    std::uniform_int_distribution<std::size_t> part(0, kParts.size() - 1);
    std::uniform_int_distribution<int> n(1, most);
    const std::string seps = separators;
    std::uniform_int_distribution<std::size_t> sep(0, seps.size() - 1);
    std::string out;
    for (int i = n(rng); i > 0; --i) {
      if (!out.empty()) out += seps[sep(rng)];
      out += kParts[part(rng)];
    }
    return out;
  }

  // `count` files of every status with tricky names and folders; some carry tags, member lists
  // and full-text rows, so that every provider has candidates. Ids are spread out so that
  // searches which read rows by blocks of ids cross many blocks and stop inside them.
  void fill(int count) {
    // The fixed seed repeats the catalog from run to run. The standard fixes the generator but not
    // the distributions, so another library may build a different catalog. That does no harm, as
    // the tests compare searches of one catalog with each other and not with stored results.
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> status(0, kStatuses.size() - 1);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> gap(0, 80);
    for (int i = 0; i < count; ++i) {
      // SQLite keeps the last id given out in this table, and raising it makes the next id jump.
      // With a last id of 10 and a gap of 80, the next file gets 91.
      cat.conn().execute("UPDATE sqlite_sequence SET seq = seq + ? WHERE name = 'files'",
                         {gap(rng)});
      FileSpec spec;
      spec.path = "/vol/default/" + parts(rng, 2, "/_ ") + "/" + parts(rng, 3, "_- .") + "." +
                  std::to_string(i % 7);
      spec.status = kStatuses[status(rng)];
      const auto id = cat.add_file(spec);
      // Of ten equally likely kinds, three carry audio tags, two a member list, two text with a
      // place, and three no metadata at all.
      const int k = kind(rng);
      if (k < 3) {
        cat.add_meta(id, {{"track_title", parts(rng, 2, " ")},
                          {"track_artist", parts(rng, 1, " ")},
                          {"track_album", parts(rng, 2, " ")},
                          {"track_genre", parts(rng, 1, " ")}});
      } else if (k < 5) {
        cat.add_meta(id, {{"archive_member_list", parts(rng, 4, "\n")}});
      } else if (k < 7) {
        const std::string text = parts(rng, 4, " ");
        const std::string place = parts(rng, 2, " ");
        cat.add_meta(id, {{"extracted_text", text}, {"gps_location", place}});
        // Writes the same text and place to the full-text table as to the metadata, so that both
        // tell the same story about the file.
        cat.add_fts(id, text, "", "", "", place);
      }
    }
  }

  CatalogFixture cat;
};

using ScoreList = std::vector<std::pair<std::int64_t, double>>;

// Copies the pairs in the order the scores iterate in. Comparing two such lists checks ids, order
// and exact scores.
ScoreList listed(const FileScores& scores) {
  return ScoreList(scores.begin(), scores.end());
}

// The facts of one result that the comparisons look at. The defaulted equality compares the
// doubles exactly, so even a rounding difference in a score or boost fails.
struct Page {
  std::int64_t file_id;
  double score;
  std::vector<std::string> sources;
  std::vector<std::string> explanations;
  std::vector<std::pair<std::string, double>> provider_scores;
  double boost;
  bool operator==(const Page&) const = default;
};

// Copies what is compared out of the results, in rank order, so a page remains usable after the
// engine that made it is gone.
std::vector<Page> pages_of(const std::vector<SearchResult>& results) {
  std::vector<Page> out;
  for (const auto& r : results) {
    out.push_back({r.file_id,
                   r.score,
                   r.matched_sources,
                   r.explanations,
                   {r.per_provider_scores.begin(), r.per_provider_scores.end()},
                   r.coverage_boost});
  }
  return out;
}

// Every provider map (at three budgets) and every fused page of every query.
std::vector<std::vector<Page>> everything(db::Connection& conn, std::vector<ScoreList>& maps) {
  FilenameSearchProvider filename;
  AudioSearchProvider audio;
  ArchiveMemberProvider archive;
  std::vector<std::vector<Page>> pages;
  for (const auto& query : kQueries) {
    // The maps are appended by query, then limit, then provider: 3 limits times 3 providers make 9
    // maps per query. The trace text of the comparison relies on this, so a new limit or provider
    // here needs its divisor changed too.
    for (const std::int64_t limit : {1, 5, 50}) {
      SearchRequest request;
      request.query = query;
      request.limit = limit;
      for (SearchProvider* p : std::vector<SearchProvider*>{&filename, &audio, &archive}) {
        maps.push_back(listed(p->search(conn, request)));
      }
    }
    SearchRequest request;
    request.query = query;
    request.limit = 25;
    // Runs at least once, so a query without matches still adds one empty page. With 60 matches
    // the offsets are 0, 25 and 50, and the loop stops there because 50 + 25 reaches 60.
    for (std::int64_t offset = 0;; offset += request.limit) {
      request.offset = offset;
      // A new engine for each page, so no page can lean on state left by the one before.
      auto engine = build_default_engine();
      pages.push_back(pages_of(engine->search(conn, request)));
      // The total belongs to the search just made, so it can be read only after that call.
      if (offset + request.limit >= engine->last_total_matched()) break;
    }
  }
  return pages;
}

TEST_F(SubstringIndexTest, IndexedAndPlainSearchesGiveTheSamePagesAndScores) {
  fill(3000);
  std::vector<ScoreList> fast_maps;
  std::vector<std::vector<Page>> fast_pages;
  {
    lumatrove::testing::LogCapture log;
    fast_pages = everything(cat.conn(), fast_maps);
    // The run with the tables in place must log nothing that mentions trigram. The block ends the
    // capture before the tables are dropped, so the plain run is not held to this.
    EXPECT_EQ(log.text().find("trigram"), std::string::npos) << log.text();
  }
  // A catalog without the tables (an older build's) is searched by plain scans.
  cat.conn().execute_script("DROP TABLE files_trigram; DROP TABLE file_metadata_trigram;");
  std::vector<ScoreList> plain_maps;
  const auto plain_pages = everything(cat.conn(), plain_maps);

  // Stops the test on a difference, because the loop below uses one index for both lists.
  ASSERT_EQ(fast_maps.size(), plain_maps.size());
  std::size_t nonempty = 0;
  for (std::size_t i = 0; i < fast_maps.size(); ++i) {
    // Position 23, for example, is query 23 / 9 = 2 and map 23 % 9 = 5, the archive provider at
    // limit 5: maps 0 to 2 are for limit 1, 3 to 5 for limit 5 and 6 to 8 for limit 50.
    SCOPED_TRACE(kQueries[i / 9] + " / provider map " + std::to_string(i % 9));
    EXPECT_EQ(fast_maps[i], plain_maps[i]);
    nonempty += !plain_maps[i].empty();
  }
  // The number of pages follows from the totals, so a different total already shows here, before
  // any page is compared.
  ASSERT_EQ(fast_pages.size(), plain_pages.size());
  for (std::size_t i = 0; i < fast_pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    EXPECT_EQ(fast_pages[i], plain_pages[i]);
  }
  // The comparison means something only when most searches find files.
  EXPECT_GT(nonempty, fast_maps.size() / 2);
}

// Forwards to a provider without offering its batch of term details, so that the engine asks it
// file by file.
class OneByOne : public SearchProvider {
 public:
  explicit OneByOne(std::shared_ptr<SearchProvider> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  FileScores search(db::Connection& conn, const SearchRequest& request) override {
    return inner_->search(conn, request);
  }
  std::string explain(const std::string& query, std::int64_t file_id, double score) override {
    return inner_->explain(query, file_id, score);
  }
  // Forwards the question for one file only. An override of the batch call in this class would
  // defeat it: the test below would then compare the batch with itself.
  TermMatchDetail term_match_detail(const std::string& query, std::int64_t file_id,
                                    db::Connection& conn) override {
    return inner_->term_match_detail(query, file_id, conn);
  }

 private:
  std::shared_ptr<SearchProvider> inner_;
};

// Every fact of a page, term details included.
std::vector<std::string> described(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    // The two renderings cover the fields of the result and the wording shown to the user, so a
    // difference in either one fails the comparison.
    std::string text = r.to_debug_json().dump() + "\n" + r.explain_text();
    // Adds the raw snippet of each term. A missing one is written as "(none)", so that it does not
    // look the same as an empty snippet.
    for (const auto& d : r.term_details) text += "\n" + d.raw_text_snippet.value_or("(none)");
    out.push_back(std::move(text));
  }
  return out;
}

// Every page of every query, through `engine_of()`.
template <class Build>
std::vector<std::vector<std::string>> all_pages(db::Connection& conn,
                                                const std::vector<std::string>& queries,
                                                Build engine_of) {
  std::vector<std::vector<std::string>> pages;
  for (const auto& query : queries) {
    SearchRequest request;
    request.query = query;
    request.limit = 40;
    // Pages of 40 until the total is reached: 100 matches give offsets 0, 40 and 80. A query
    // without matches gives one empty page, so both runs list it.
    for (std::int64_t offset = 0;; offset += request.limit) {
      request.offset = offset;
      // Calls the factory for each page, so the engine under test is built anew and carries
      // nothing over.
      auto engine = engine_of();
      pages.push_back(described(engine->search(conn, request)));
      if (offset + request.limit >= engine->last_total_matched()) break;
    }
  }
  return pages;
}

TEST_F(SubstringIndexTest, DetailsReadTogetherEqualDetailsReadOneByOne) {
  fill(1500);
  const auto batched = all_pages(cat.conn(), kQueries, [] { return build_default_engine(); });
  const auto one_by_one = all_pages(cat.conn(), kQueries, [] {
    std::vector<std::shared_ptr<SearchProvider>> providers;
    // Only lends its providers: the wrappers share their ownership, so this engine may go away
    // when the lambda returns. Keeping the providers in their order leaves the batch of details as
    // the only intended difference between the two runs.
    const auto lexical = build_default_engine();
    for (const auto& p : lexical->providers()) {
      providers.push_back(std::make_shared<OneByOne>(p));
    }
    return std::make_unique<SearchFusionEngine>(providers);
  });
  ASSERT_EQ(batched.size(), one_by_one.size());
  std::size_t detailed = 0;
  for (std::size_t i = 0; i < batched.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    EXPECT_EQ(batched[i], one_by_one[i]);
    // Counts the results with at least one term detail by looking for the start of a non-empty
    // array in the compact JSON text.
    for (const auto& r : batched[i]) detailed += r.find("\"term_details\":[{") != std::string::npos;
  }
  // Without this the two runs could agree simply because neither had any details to read.
  EXPECT_GT(detailed, 100u);
}

// Photos by the thousand share one place text, so the place and document providers see long
// runs of equal ranks; some full-text rows sit at row ids that are not their file ids and some
// files are removed (the full-text table of the previous layout, which a catalog not yet migrated
// keeps). Ranked by row id (with the index of those rows) or by reading every file id (without
// it), every page is the same.
TEST_F(SubstringIndexTest, SharedPlacesGiveThePagesOfTheDirectOrder) {
  // Switches the table before any row is written, so that all rows below land in the previous
  // layout.
  lumatrove::testing::use_previous_full_text_layout(cat.conn());
  // The places are handed out in turn, 600 files each. All three contain "France", so that query
  // matches every file through its place and produces the longest runs of equal ranks.
  const std::vector<std::string> places = {"Saint-Malo Bretagne France", "Paris France",
                                           "Mont-Saint-Michel Normandie France"};
  for (int i = 0; i < 1800; ++i) {
    FileSpec spec;
    spec.path =
        "/vol/default/photos/" + std::to_string(i % 5) + "/img_" + std::to_string(i) + ".jpg";
    // Every 17th file is removed, which spreads 106 of them through the runs of equal ranks.
    spec.status = i % 17 == 0 ? "removed" : "extracted";
    const auto id = cat.add_file(spec);
    const std::string place = places[static_cast<std::size_t>(i) % places.size()];
    // A quarter of the files also have text that names France, so "beach france" and "france" find
    // words in two columns.
    const std::string text = i % 4 == 0 ? "beach at sunset in france" : "";
    cat.add_meta(id, {{"gps_location", place}, {"extracted_text", text}});
    // Every ninth file gets a full-text row far above the file ids. As the row id is 900000 - id,
    // these rows also run backwards: a higher file id has a lower row id, so ordering ties by row
    // id alone would put them in the wrong place.
    if (i % 9 == 0) {
      cat.conn().execute(
          "INSERT INTO fts_index (rowid, file_id, filename, extracted_text, title, author, "
          "insight_text, gps_location) VALUES (?, ?, ?, ?, '', '', '', ?)",
          {900000 - id, id, spec.path, text, place});
    } else {
      cat.add_fts(id, text, "", "", "", place);
    }
  }
  cat.conn().commit();
  const std::vector<std::string> queries = {"paris",        "st malo",      "france",
                                            "saint michel", "beach france", "sunset"};
  const auto fast = all_pages(cat.conn(), queries, [] { return build_default_engine(); });
  // Dropped only after the first run: with the index gone, the same queries on the same rows take
  // the other way of ranking.
  cat.conn().execute("DROP INDEX idx_fts_index_misfiled");
  const auto direct = all_pages(cat.conn(), queries, [] { return build_default_engine(); });
  ASSERT_EQ(fast.size(), direct.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    EXPECT_EQ(fast[i], direct[i]);
  }
  // At 40 results a page, six queries reach this number only if some of them run over many pages,
  // which is where a wrong order among ties would show.
  EXPECT_GT(fast.size(), 20u);
}

// The providers run at the same time on pooled read connections with their heaviest reads split
// over id ranges, or one after another on the caller's connection: every provider map and every
// page is the same. The catalog adds full-text rows with long runs of equal ranks, rows at row ids
// that are not their file ids and removed files to the generated names, tags and member lists.
TEST_F(SubstringIndexTest, ConcurrentAndSequentialSearchesGiveTheSameMapsAndPages) {
  // The generated files come first, and the photos with shared places are added behind them. The
  // ids of the generated files are spread out, which gives the reads split by id range wide and
  // uneven ranges.
  fill(3000);
  const std::vector<std::string> places = {"Saint-Malo Bretagne France", "Paris France"};
  for (int i = 0; i < 900; ++i) {
    FileSpec spec;
    spec.path = "/vol/default/photos/img_" + std::to_string(i) + ".jpg";
    // Removed photos lie among the live ones with the same place, so a split read has to leave
    // them out at the same positions as a single one.
    spec.status = i % 17 == 0 ? "removed" : "extracted";
    const auto id = cat.add_file(spec);
    const std::string place = places[static_cast<std::size_t>(i) % places.size()];
    const std::string text = i % 4 == 0 ? "report at sunset in france" : "";
    cat.add_meta(id, {{"gps_location", place}, {"extracted_text", text}});
    // Again every ninth row is stored away from its file id. The generated files can use ids up to
    // about 3000 * 81 = 243000, so 9000000 - id stays clear of every file id.
    if (i % 9 == 0) {
      cat.conn().execute(
          "INSERT INTO fts_index (rowid, file_id, filename, extracted_text, title, author, "
          "insight_text, gps_location) VALUES (?, ?, ?, ?, '', '', '', ?)",
          {9000000 - id, id, spec.path, text, place});
    } else {
      cat.add_fts(id, text, "", "", "", place);
    }
  }
  // The connections opened below see only what is committed, so without this they would search a
  // catalog lacking these rows.
  cat.conn().commit();
  std::vector<std::string> queries = kQueries;
  // Adds the shared places, a query that meets both place and text, a prefix query, and a fragment
  // found in every photo's name.
  for (const char* q : {"paris", "st malo france", "report sunset", "repo*", "img"}) {
    queries.emplace_back(q);
  }

  // Provider by provider, at three budgets, over three connections.
  db::Connection second = cat.open_second();
  db::Connection third = cat.open_second();
  // The caller's connection is the first lane. The array only borrows the connections, so all
  // three must outlive the searches made over it.
  db::Connection* const lanes[] = {&cat.conn(), &second, &third};
  const auto engine = build_default_engine();
  std::size_t nonempty = 0;
  for (const auto& query : queries) {
    for (const std::int64_t limit : {1, 5, 50}) {
      SearchRequest request;
      request.query = query;
      request.limit = limit;
      for (const auto& provider : engine->providers()) {
        SCOPED_TRACE(query + " / " + provider->name() + " / limit " + std::to_string(limit));
        // Each provider of the default engine has to offer the split search. The assertion stops
        // the test if one does not, because the pointer is used right after.
        auto* split = dynamic_cast<LaneSearch*>(provider.get());
        ASSERT_NE(split, nullptr);
        const auto alone = listed(provider->search(cat.conn(), request));
        // The one-connection result is the reference, and the split search must return the same
        // files with exactly the same scores, also at limit 1, where a badly merged budget would
        // show first.
        EXPECT_EQ(listed(split->search_on(lanes, request)), alone);
        nonempty += !alone.empty();
      }
    }
  }
  // Asks for more than five non-empty maps per query on average, so that the equality above is not
  // mostly between empty lists.
  EXPECT_GT(nonempty, queries.size() * 5);

  // Returns an engine factory for all_pages. The inner lambda copies the lane count, since it is
  // called after this one has returned.
  const auto with_lanes = [](std::size_t lanes_per_provider) {
    return [lanes_per_provider] {
      auto engine = build_default_engine();
      // Set before the engine is handed out, so that already its first search uses this number of
      // lanes.
      engine->set_read_lanes(lanes_per_provider);
      return engine;
    };
  };
  // Every page of queries that take each path: trigram matches, short tokens read in blocks of
  // ids, ties of full-text ranks, prefixes and several providers at once.
  const std::vector<std::string> paged = {
      "img_1234",      "st malo", "mt",       "report", "love love",
      "jazz nina",     "readme",  "x report", "paris",  "st malo france",
      "report sunset", "repo*",   "i love",   "a b c"};
  // With 0 lanes the providers run one after another on the caller's connection. This run is the
  // reference for the concurrent one.
  const auto sequential = all_pages(cat.conn(), paged, with_lanes(0));
  const auto concurrent = all_pages(cat.conn(), paged, with_lanes(3));
  ASSERT_EQ(concurrent.size(), sequential.size());
  for (std::size_t i = 0; i < sequential.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    EXPECT_EQ(concurrent[i], sequential[i]);
  }
  // Fourteen queries give more than 40 pages, so later pages are compared as well as first ones.
  EXPECT_GT(sequential.size(), 40u);
}

// The searches match "column LIKE pattern" where the rule reads "lower(column) LIKE pattern":
// over names with accents, capitals and wildcards the two select the same rows.
TEST_F(SubstringIndexTest, LikeMatchesAsOverTheLowerCasedText) {
  fill(400);
  std::size_t matched = 0;
  for (const auto& query : kQueries) {
    // The queries are split by the search's own tokenizer, so the patterns are made from the same
    // terms the searches use.
    for (const auto& token : tokenize(query)) {
      for (const char* column :
           {"f.filename", "f.path", "m.track_title", "m.track_artist", "m.archive_member_list"}) {
        SCOPED_TRACE(query + " " + column);
        // The left join keeps files without metadata. Their columns are null there, and null
        // matches neither form of the condition.
        const std::string from =
            " FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id WHERE ";
        // The token goes in unescaped, so a % or _ within it acts as a wildcard, in the same way
        // in both queries.
        const std::string pattern = "%" + token + "%";
        // SQLite's built-in lower() and LIKE both fold ASCII letters only. An accented capital
        // such as É is therefore left alone on both sides, and lowering the column first changes
        // no match.
        const auto lowered = cat.conn().query(
            "SELECT f.id" + from + "lower(" + column + ") LIKE ? ORDER BY f.id", {pattern});
        EXPECT_EQ(
            cat.conn().query("SELECT f.id" + from + column + " LIKE ? ORDER BY f.id", {pattern}),
            lowered);
        matched += lowered.size();
      }
    }
  }
  // At least one token must match, or the comparison would have been between empty lists
  // throughout.
  EXPECT_GT(matched, 0u);
}

TEST_F(SubstringIndexTest, SearchesConsultTheIndexAsFarAsItCanNarrow) {
  // The word stands in the name, the title and the member list, so a search that read the source
  // tables would find this file whichever provider ran it.
  const auto id = cat.add_file({.path = "/vol/default/holiday/beach.jpg", .status = "extracted"});
  cat.add_meta(id, {{"track_title", "Beach song"}, {"archive_member_list", "beach.txt"}});
  // An emptied index hides the file from every search: terms of three characters and more are
  // matched through it, and shorter ones scan its own copy of the names, tags and member lists.
  cat.conn().execute_script("DELETE FROM files_trigram; DELETE FROM file_metadata_trigram;");
  FilenameSearchProvider filename;
  AudioSearchProvider audio;
  ArchiveMemberProvider archive;
  struct Case {
    SearchProvider* provider;
    const char* query;
    std::size_t found;
  };
  // Covers a long term, a short one and, for names, both together. Each must find nothing now that
  // the index is empty, since any hit would show that the source tables had been read.
  for (const Case& c : std::vector<Case>{{&filename, "beach", 0},
                                         {&filename, "be", 0},
                                         {&filename, "beach be", 0},
                                         {&audio, "beach", 0},
                                         {&audio, "be", 0},
                                         {&archive, "beach", 0},
                                         {&archive, "be", 0}}) {
    SCOPED_TRACE(c.provider->name() + " " + c.query);
    SearchRequest request;
    request.query = c.query;
    EXPECT_EQ(c.provider->search(cat.conn(), request).size(), c.found);
  }
}

// The rows each trigram table should hold, read from its source table, and the rows it holds.
std::vector<Row> expected_file_rows(db::Connection& conn) {
  // Uses the same column aliases as the query on the trigram table, because the names are part of
  // each row and the two lists are compared whole.
  return conn.query("SELECT id AS r, filename AS a, path AS b FROM files ORDER BY id");
}
// The row id of a trigram row is the file id, so ordering by it lines the rows up with the source
// table.
std::vector<Row> indexed_file_rows(db::Connection& conn) {
  return conn.query(
      "SELECT rowid AS r, filename AS a, path AS b FROM files_trigram ORDER BY rowid");
}
// A metadata row belongs in the index only if at least one of its five indexed columns is set. A
// file with nothing but a place or a title is left out.
std::vector<Row> expected_meta_rows(db::Connection& conn) {
  return conn.query(
      "SELECT file_id AS r, track_title AS t, track_artist AS ar, track_album AS al, "
      "track_genre AS g, archive_member_list AS m FROM file_metadata WHERE track_title IS NOT "
      "NULL OR track_artist IS NOT NULL OR track_album IS NOT NULL OR track_genre IS NOT NULL OR "
      "archive_member_list IS NOT NULL ORDER BY file_id");
}
std::vector<Row> indexed_meta_rows(db::Connection& conn) {
  return conn.query(
      "SELECT rowid AS r, track_title AS t, track_artist AS ar, track_album AS al, "
      "track_genre AS g, archive_member_list AS m FROM file_metadata_trigram ORDER BY rowid");
}

// Compares the full contents on both sides, so a missing row, a leftover row and an outdated value
// each fail. To be called after a write that is meant to keep the tables in step.
void expect_in_step(db::Connection& conn) {
  EXPECT_EQ(indexed_file_rows(conn), expected_file_rows(conn));
  EXPECT_EQ(indexed_meta_rows(conn), expected_meta_rows(conn));
}

TEST_F(SubstringIndexTest, EveryWriterKeepsTheIndexInStep) {
  // Each step below changes the catalog through a different write path and then compares the
  // tables. The steps build on each other, so their order matters.
  auto& conn = cat.conn();
  const std::int64_t drive = cat.default_drive();
  const std::int64_t scan = cat.add_scan(drive);
  db::FileRecordFields record;
  record.path = "/vol/default/Music/first.mp3";
  record.filename = "first.mp3";
  record.drive_id = drive;
  record.scan_id = scan;
  const auto song = db::write_file_record(conn, record);
  // Reuses the record with a new path and name; drive and scan stay the same. The new path makes
  // it a second file.
  record.path = "/vol/default/Backups/old.zip";
  record.filename = "old.zip";
  const auto zip = db::write_file_record(conn, record);
  expect_in_step(conn);

  // Metadata written whole (replacing the row), then column by column, then without tags.
  db::write_file_metadata(conn, song, {{"track_title", "Blue Night"}, {"track_genre", "Jazz"}});
  // Replaces the whole row: the genre "Jazz" from the write before must vanish from the index,
  // while the new title and artist appear.
  db::write_file_metadata(conn, song, {{"track_title", "Red Morning"}, {"track_artist", "Nina"}});
  db::update_file_metadata_columns(conn, zip, {{"archive_member_list", "a.txt\nb.txt"}});
  // Writes the same column again, so the old member list has to be replaced in the index and not
  // added to.
  db::update_file_metadata_columns(conn, zip, {{"archive_member_list", "c.txt"}});
  // The place is not among the indexed columns, so this update must leave the song's trigram row
  // as it was.
  db::update_file_metadata_columns(conn, song, {{"gps_location", "Paris"}});
  expect_in_step(conn);
  // The new row has none of the five indexed columns. The file's entry therefore has to leave the
  // metadata index, although its metadata row still exists.
  db::write_file_metadata(conn, zip, {{"title", "no tags now"}});
  expect_in_step(conn);

  // A rescan that renames, a drive moved to a new mount point, and deletions.
  record.path = "/vol/default/Music/first.mp3";
  record.filename = "First (remastered).mp3";
  // The path is unchanged, so the existing row is updated and keeps its id; the index has to
  // follow the new name.
  EXPECT_EQ(db::write_file_record(conn, record), song);
  // Changes the paths of many files in one call without going through write_file_record, so the
  // index must follow this route on its own.
  db::relocate_drive(conn, drive, "/media/elsewhere");
  expect_in_step(conn);
  // Metadata goes before the file it refers to. The song loses only its metadata and the zip both
  // rows, which tests each trigram table on its own.
  conn.execute("DELETE FROM file_metadata WHERE file_id = ?", {song});
  conn.execute("DELETE FROM file_metadata WHERE file_id = ?", {zip});
  conn.execute("DELETE FROM files WHERE id = ?", {zip});
  conn.commit();
  expect_in_step(conn);
  // Only the song is left. The fixed number makes sure that the comparison before it was not
  // between two empty tables.
  EXPECT_EQ(indexed_file_rows(conn).size(), 1u);
}

TEST_F(SubstringIndexTest, TheMigrationIndexesTheRowsAlreadyThere) {
  fill(200);
  auto& conn = cat.conn();
  // The catalog as an older build left it: no trigram tables, triggers or version row.
  conn.execute_script(
      "DROP TABLE files_trigram; DROP TABLE file_metadata_trigram; "
      "DELETE FROM schema_version WHERE version >= 22;");
  // Has to create the tables and also fill them from the rows already stored, since no writer
  // touches those rows again.
  db::apply_migrations(conn);
  EXPECT_EQ(db::get_schema_version(conn), db::newest_schema_version());
  expect_in_step(conn);
  // One row for each file made by fill(), whatever its status: removed files are indexed too.
  EXPECT_EQ(indexed_file_rows(conn).size(), 200u);
  // Half of the kinds drawn by fill() have tags or a member list, so an empty table would mean
  // that the existing metadata was not read.
  EXPECT_FALSE(indexed_meta_rows(conn).empty());
}

TEST_F(SubstringIndexTest, RemovedFilesAreNeverFusedResultsWhileOfflineDrivesStay) {
  const auto offline_drive = cat.add_drive("/vol/offline", "offline");
  cat.conn().execute("UPDATE drives SET is_connected = 0 WHERE id = ?", {offline_drive});
  cat.conn().commit();
  // Puts the same words in the name, text, place, title and member list of each file, so the files
  // differ only in status and drive. Whichever provider matches, it is offered all three.
  const auto add = [this](const std::string& path, const std::string& status,
                          std::int64_t drive = 0) {
    FileSpec spec;
    spec.path = path;
    spec.status = status;
    spec.drive_id = drive;
    const auto id = cat.add_file(spec);
    cat.add_meta(id, {{"extracted_text", "harbour lighthouse"},
                      {"gps_location", "Saint-Malo"},
                      {"track_title", "Lighthouse"},
                      {"archive_member_list", "lighthouse.txt"}});
    cat.add_fts(id, "harbour lighthouse", "", "", "", "Saint-Malo");
    return id;
  };
  const auto live = add("/vol/default/lighthouse-a.jpg", "extracted");
  const auto gone = add("/vol/default/lighthouse-b.jpg", "removed");
  const auto away = add("/vol/offline/lighthouse-c.jpg", "extracted", offline_drive);
  // "lighthouse" occurs in every searched field, "harbour" only in the text and "saint malo" only
  // in the place, so the removed file is tested against different sources.
  for (const char* query : {"lighthouse", "harbour", "saint malo"}) {
    SCOPED_TRACE(query);
    SearchRequest request;
    request.query = query;
    auto engine = build_default_engine();
    std::vector<std::int64_t> ids;
    for (const auto& r : engine->search(cat.conn(), request)) ids.push_back(r.file_id);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), gone), 0);
    // Exactly one, not at least one: a file matched by several providers must be fused into a
    // single result.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), live), 1);
    // The file on the disconnected drive is expected like a live one. Being out of reach is not
    // the same as being removed.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), away), 1);
  }
}

}  // namespace
}  // namespace lumatrove::search
