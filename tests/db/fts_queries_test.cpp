// Tests of the full-text queries: clean-up, weighted ranking, stable order, pages and snippets.
#include "lumatrove/db/fts_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/read_pool.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::use_previous_full_text_layout;
using ::testing::HasSubstr;

template <class Hit>
std::vector<std::int64_t> ids(const std::vector<Hit>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& row : rows) {
    if constexpr (std::is_same_v<Hit, Row>) {
      out.push_back(row["file_id"].template get<std::int64_t>());
    } else {
      out.push_back(row.file_id.value());
    }
  }
  return out;
}

// A catalog with enough unrelated rows that bm25() has real document frequencies to work with.
class FtsTest : public ::testing::Test {
 protected:
  FtsTest() {
    for (int i = 0; i < 60; ++i) {
      const auto id = cat.add_file();
      cat.add_fts(id, "lorem ipsum dolor sit amet number " + std::to_string(i), "Filler title",
                  "Someone", "ordinary file", "Lyon France",
                  "filler-" + std::to_string(i) + ".dat");
    }
  }
  std::int64_t add(const std::string& filename, const std::string& text, const std::string& title,
                   const std::string& author, const std::string& insight = "ordinary file",
                   const std::string& place = "Lyon France") {
    const auto id = cat.add_file();
    cat.add_fts(id, text, title, author, insight, place, filename);
    return id;
  }

  CatalogFixture cat;
};

TEST_F(FtsTest, NameAndTitleHitsOutweighBodyHits) {
  const auto body =
      add("report-a.dat", "zebra zebra zebra lorem ipsum dolor amet", "Filler title", "Someone");
  const auto author = add("report-b.dat", "lorem ipsum dolor sit amet", "Filler title", "Zebra");
  const auto title = add("report-c.dat", "lorem ipsum dolor sit amet", "Zebra title", "Someone");
  const auto name = add("zebra-d.dat", "lorem ipsum dolor sit amet", "Filler title", "Someone");
  EXPECT_EQ(ids(fts_search(cat.conn(), "zebra")),
            (std::vector<std::int64_t>{name, title, author, body}));
  EXPECT_EQ(ids(fts_search_with_snippets(cat.conn(), "zebra")),
            (std::vector<std::int64_t>{name, title, author, body}));
  EXPECT_EQ(ids(fts_search(cat.conn(), "zebra", 2, 1)), (std::vector<std::int64_t>{title, author}));
}

TEST_F(FtsTest, RemovedFilesAreLeftOutOfEveryPageUnlessAskedFor) {
  const auto live = add("zebra-live.dat", "zebra", "Filler title", "Someone");
  const auto gone = add("zebra-gone.dat", "zebra zebra zebra", "Zebra title", "Zebra");
  cat.conn().execute("UPDATE files SET status = 'removed' WHERE id = ?", {gone});
  cat.conn().commit();
  EXPECT_EQ(ids(fts_search(cat.conn(), "zebra")), (std::vector<std::int64_t>{live}));
  EXPECT_EQ(ids(fts_search_with_snippets(cat.conn(), "zebra")), (std::vector<std::int64_t>{live}));
  // The page is filled from the live files: the removed one takes no place in it.
  EXPECT_EQ(ids(fts_search_with_snippets(cat.conn(), "zebra", 1, 0)),
            (std::vector<std::int64_t>{live}));
  EXPECT_EQ(ids(fts_search_with_snippets(cat.conn(), "zebra", 50, 0, true)),
            (std::vector<std::int64_t>{gone, live}));
}

TEST_F(FtsTest, PagesFromBeyondAnyIndexAreEmptyWhateverTheLimit) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  Connection second = cat.open_second();
  Connection* const lanes[] = {&cat.conn(), &second};
  for (const std::int64_t offset : {kMax, kMax - 1, kMax - 1000, kMax - 50}) {
    for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{1}, std::int64_t{51}, kMax}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " limit " + std::to_string(limit));
      EXPECT_TRUE(fts_search_with_snippets(cat.conn(), "lorem", limit, offset).empty());
      EXPECT_TRUE(ranked_fts_rows(lanes, kBm25Expr, "lorem", limit, offset, true).empty());
    }
  }
  // A limit with no end still pages from the start.
  EXPECT_EQ(fts_search(cat.conn(), "lorem", kMax, 0).size(), 60u);
}

TEST_F(FtsTest, HyphenatedQueryMatchesLikeSpacedWords) {
  const auto a = add("a.dat", "trip notes", "Summer", "Someone", "ordinary file",
                     "Paris Ile-de-France France");
  const auto b = add("ile-de-france.txt", "lorem", "Filler title", "Someone");
  const auto spaced = fts_search(cat.conn(), "Ile de France");
  EXPECT_EQ(fts_search(cat.conn(), "Ile-de-France"), spaced);
  EXPECT_THAT(ids(spaced), ::testing::UnorderedElementsAre(a, b));
  EXPECT_EQ(sanitize_fts_query("-tax-return \"a-b\" OR x*"), " tax return \"a b\" OR x*");
  EXPECT_EQ(sanitize_fts_query("*id x*"), " *id x*");
}

TEST_F(FtsTest, EqualScoresComeOutByFileIdOnEveryPage) {
  std::vector<std::int64_t> twins;
  for (int i = 0; i < 5; ++i) twins.push_back(add("same.dat", "quokka", "Filler title", "Someone"));
  std::vector<std::int64_t> paged;
  for (int offset = 0; offset < 6; offset += 2) {
    for (auto id : ids(fts_search(cat.conn(), "quokka", 2, offset))) paged.push_back(id);
  }
  EXPECT_EQ(paged, twins);
  EXPECT_TRUE(fts_search(cat.conn(), "quokka", 50, 5).empty());
  EXPECT_TRUE(fts_search_with_snippets(cat.conn(), "quokka", 50, 99).empty());
}

// Pages are ranked on pooled read connections unless the caller holds writes of its own.
TEST_F(FtsTest, PooledPagesEqualTheCallersOwnAndOpenWritesStayVisible) {
  for (int i = 0; i < 40; ++i) {
    add("kiwi-" + std::to_string(i % 7) + ".dat",
        std::string(static_cast<std::size_t>(i % 5), 'x') + " kiwi " +
            (i % 3 == 0 ? "kiwi" : "lorem"),
        "Filler title", "Someone");
  }
  // A small index ranks on pooled connections once they are open, as in a server that keeps them.
  const auto pool = ReadPool::for_catalog(cat.conn());
  ASSERT_TRUE(pool);
  {
    const ReadLease warm = pool->lease(4);
  }
  ASSERT_GE(pool->open_count(), 4u);
  const std::string expression = sanitize_fts_query("kiwi");
  for (const auto& [limit, offset] :
       std::vector<std::pair<int, int>>{{50, 0}, {7, 0}, {7, 14}, {3, 38}, {5, 40}}) {
    std::vector<std::int64_t> own;
    for (const auto& row :
         ranked_fts_rows(cat.conn(), kBm25Expr, expression, limit, offset, false)) {
      own.push_back(row.file_id.get<std::int64_t>());
    }
    EXPECT_EQ(ids(fts_search(cat.conn(), "kiwi", limit, offset)), own) << limit << "/" << offset;
    EXPECT_EQ(ids(fts_search_with_snippets(cat.conn(), "kiwi", limit, offset)), own);
  }

  const auto id = cat.add_file();
  cat.conn().execute("BEGIN");
  write_file_metadata(cat.conn(), id, {{"extracted_text", "a pending pomelo"}}, false);
  index_file_text(cat.conn(), id);
  EXPECT_EQ(ids(fts_search(cat.conn(), "pomelo")), std::vector<std::int64_t>{id});
  cat.conn().execute("ROLLBACK");
}

TEST_F(FtsTest, SnippetsExplainTheMatch) {
  const auto pdf =
      add("tax.pdf", "This year the invoice total rose again", "Invoice 2023", "Someone");
  const auto named = add("invoice-scan.png", "", "", "");
  const auto starred = add("review.txt", "the invoice was fine", "Rating: ** of five", "Someone");

  const auto rows = fts_search_with_snippets(cat.conn(), "invoice");
  std::map<std::int64_t, FtsSnippetHit> by_id;
  for (const auto& row : rows) by_id[row.file_id.value()] = row;

  EXPECT_EQ(by_id[pdf].snippet_source, "title");
  EXPECT_EQ(by_id[pdf].fts_snippet, "**Invoice** 2023");
  EXPECT_EQ(by_id[pdf].fts_snippet_extracted_text, "This year the **invoice** total rose again");

  EXPECT_EQ(by_id[named].snippet_source, "filename");
  EXPECT_THAT(by_id[named].fts_snippet.value_or(""), HasSubstr("**invoice**"));
  EXPECT_EQ(by_id[named].fts_snippet_extracted_text, std::nullopt);

  // A title holding "**" of its own counts as marked although the word is in the body.
  EXPECT_EQ(by_id[starred].snippet_source, "title");
  EXPECT_EQ(by_id[starred].fts_snippet, "Rating: ** of five");
}

TEST_F(FtsTest, LongBodySnippetIsCutToTwentyTokens) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + " ";
  text += "pangolin";
  for (int i = 0; i < 60; ++i) text += " tail" + std::to_string(i);
  add("x.dat", text, "Filler title", "Someone");
  const auto rows = fts_search_with_snippets(cat.conn(), "pangolin");
  ASSERT_EQ(rows.size(), 1u);
  const std::string snippet = rows[0].fts_snippet_extracted_text.value_or("");
  EXPECT_EQ(rows[0].snippet_source, "extracted_text");
  EXPECT_THAT(snippet, HasSubstr("**pangolin**"));
  EXPECT_EQ(snippet.rfind("...", 0), 0u) << snippet;
  EXPECT_EQ(std::count(snippet.begin(), snippet.end(), ' '), 19) << snippet;
}

TEST(LiteralFtsQuery, EveryWordBecomesOneQuotedString) {
  const std::pair<const char*, const char*> cases[] = {
      {"tax return", "\"tax\" \"return\""},
      {"  person:x\tNOT  ", "\"person:x\" \"NOT\""},
      {"\"unbalanced", "\"\"\"unbalanced\""},
      {"budg* (a OR b)", "\"budg\" * \"(a\" \"OR\" \"b)\""},
      {"*", "\"*\""},
      {"", ""},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(literal_fts_query(query), expected);
  }
}

// The query language reaches FTS5 as typed, hyphens aside; what it cannot parse fails with its
// own message and leaves nothing open.
TEST_F(FtsTest, QueryLanguagePassesThroughAndWhatFts5RejectsFails) {
  const auto title = add("a.dat", "ipsum", "Wombat", "Someone");
  const auto body = add("b.dat", "a wombat is not lorem", "Filler title", "Someone");
  const auto city = add("c.dat", "we flew to new york in may", "Filler title", "Someone");
  const auto apart = add("d.dat", "new shoes, york ham", "Filler title", "Someone");
  const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
      {"\"new york\"", {city}},      {"new york", {city, apart}},
      {"wombat AND lorem", {body}},  {"wombat OR shoes", {title, body, apart}},
      {"wombat NOT lorem", {title}}, {"NEAR(new york, 0)", {city}},
      {"womb*", {title, body}},      {"(wombat OR shoes) AND lorem", {body}},
      {"title:wombat", {title}},     {"new-york", {city, apart}},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    auto found = ids(fts_search(cat.conn(), query));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(ids(fts_search_with_snippets(cat.conn(), query)), ids(fts_search(cat.conn(), query)));
  }
  const std::pair<const char*, const char*> rejected[] = {
      {"\"unbalanced", "unterminated string"},
      {"AND", "fts5: syntax error near \"AND\""},
      {"nosuchcolumn:wombat", "no such column: nosuchcolumn"},
      // Read as a query, never as one of FTS5's own commands (which answer made-up rows).
      {"*", "fts5: syntax error near \"*\""},
      {"*reads", "fts5: syntax error near \"*\""},
      {"*id", "fts5: syntax error near \"*\""},
  };
  for (const auto& [query, message] : rejected) {
    SCOPED_TRACE(query);
    for (const bool snippets : {false, true}) {
      try {
        if (snippets) {
          fts_search_with_snippets(cat.conn(), query);
        } else {
          fts_search(cat.conn(), query);
        }
        ADD_FAILURE() << "expected SqliteError";
      } catch (const SqliteError& e) {
        EXPECT_STREQ(e.what(), message);
      }
    }
  }
  EXPECT_FALSE(cat.conn().in_transaction());
}

// The index marks a phrase as one span, where two words are marked one by one.
TEST_F(FtsTest, PhraseIsHighlightedAsOneSpan) {
  add("c.dat", "we flew to New York in may", "Filler title", "Someone");
  EXPECT_EQ(fts_search_with_snippets(cat.conn(), "\"new york\"").at(0).fts_snippet,
            "we flew to **New York** in may");
  EXPECT_EQ(fts_search_with_snippets(cat.conn(), "new york").at(0).fts_snippet,
            "we flew to **New** **York** in may");
}

// The page read the direct way: file_id is ordered for every match.
std::vector<std::int64_t> direct_page(Connection& conn, const std::string& rank, const char* query,
                                      std::int64_t limit, std::int64_t offset, bool skip_removed) {
  std::string sql = "SELECT file_id FROM fts_index WHERE fts_index MATCH ?";
  if (skip_removed) sql += " AND file_id NOT IN (SELECT id FROM files WHERE status = 'removed')";
  sql += " ORDER BY " + rank + ", file_id LIMIT ? OFFSET ?";
  return ids(conn.query(sql, {std::string(query), limit, offset}));
}

// Many equal scores (identical rows, one tie longer than any window of ranks read ahead), row
// ids that are not the file ids and removed files, so that pages end inside ties, at the edge of
// the ranked window and beyond it. The current table's row ids are its file ids; a table of the
// previous layout is read with the index of misfiled rows, which orders ties by row id, and
// without it (a catalog not yet migrated that far): all give the direct order,
// and so does the ranking split over three connections by row id ranges (bm25() ranks each row of
// a range as in the whole index).
struct RankedCase {
  const char* name;
  int misfiled_every;  // every n-th row is placed at a row id of its own; 0: none
  bool drop_misfiled_index;
  bool previous_layout;
};

void PrintTo(const RankedCase& c, std::ostream* os) {
  *os << c.name;
}

class RankedFtsRows : public ::testing::TestWithParam<RankedCase> {};

TEST_P(RankedFtsRows, EveryPageEqualsTheDirectOrdering) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const std::vector<std::string> bodies = {"alpha beta", "alpha alpha beta gamma",
                                           "alpha lorem ipsum dolor", "beta gamma", "alpha"};
  if (GetParam().previous_layout) use_previous_full_text_layout(conn);
  for (int i = 0; i < 2600; ++i) {
    const auto id = cat.add_file();
    // The first rows share one body: a tie of 1200 equal ranks.
    std::string body =
        i < 1200 ? "alpha tied" : bodies[static_cast<std::size_t>(i) % bodies.size()];
    if (i >= 1200 && i % 3 == 0) body += " filler" + std::to_string(i % 11);
    if (GetParam().misfiled_every && i % GetParam().misfiled_every == 0) {
      // A row another writer placed: its row id is not its file id.
      conn.execute(
          "INSERT INTO fts_index (rowid, file_id, filename, extracted_text, title, author, "
          "insight_text, gps_location) VALUES (?, ?, 'x.dat', ?, '', '', '', '')",
          {5000000 - id, id, body});
    } else {
      cat.add_fts(id, body, "", "", "", "", "x.dat");
    }
    if (i % 13 == 0) conn.execute("UPDATE files SET status = 'removed' WHERE id = ?", {id});
  }
  if (GetParam().drop_misfiled_index) conn.execute("DROP INDEX idx_fts_index_misfiled");
  conn.commit();
  Connection second = cat.open_second();
  Connection third = cat.open_second();
  Connection* const lanes[] = {&conn, &second, &third};
  const std::vector<std::string> ranks = {kBm25Expr,
                                          "bm25(fts_index, 0.0, 0.0, 10.0, 0.0, 0.0, 0.0, 0.0)"};
  for (const auto& rank : ranks) {
    for (const char* query : {"alpha", "tied", "gamma", "alpha OR filler3", "alph*", "nothing"}) {
      for (const bool skip_removed : {false, true}) {
        for (const std::int64_t limit : {1, 7, 50, 200, 400, -1}) {
          for (const std::int64_t offset : {0, 3, 199, 600, 1300, 2000}) {
            SCOPED_TRACE(rank + " " + query + " limit " + std::to_string(limit) + " offset " +
                         std::to_string(offset) + (skip_removed ? " skip removed" : ""));
            std::vector<std::int64_t> got;
            for (const auto& row :
                 ranked_fts_rows(conn, rank, query, limit, offset, skip_removed)) {
              got.push_back(row.file_id.get<std::int64_t>());
            }
            const auto direct = direct_page(conn, rank, query, limit, offset, skip_removed);
            ASSERT_EQ(got, direct);
            got.clear();
            for (const auto& row :
                 ranked_fts_rows(lanes, rank, query, limit, offset, skip_removed)) {
              got.push_back(row.file_id.get<std::int64_t>());
            }
            ASSERT_EQ(got, direct) << "split over row id ranges";
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogs, RankedFtsRows,
                         ::testing::Values(RankedCase{"RowIdsAreFileIds", 0, false, false},
                                           RankedCase{"PreviousLayout", 0, false, true},
                                           RankedCase{"SomeRowsMisfiled", 7, false, true},
                                           RankedCase{"MostRowsMisfiled", 2, false, true},
                                           RankedCase{"NoMisfiledIndex", 7, true, true}),
                         [](const ::testing::TestParamInfo<RankedCase>& info) {
                           return std::string(info.param.name);
                         });

// Rows of every length with hits in several columns, of words that share their first letters,
// and removed files among them: most matches score below a page's best and are passed over
// before their rank is taken, which must leave every page, split over connections or not, as the
// direct ordering gives it, for lone prefixes, several phrases, exclusions and column filters.
TEST(RankedFtsRows, PassingOverLowRanksKeepsEveryPage) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const std::vector<std::string> words = {"vila", "vimo", "vinta", "vi", "kora", "lomi", "sana",
                                          "tovi", "ruvi", "vila", "kora", "sana"};
  std::uint64_t seed = 7;
  const auto next = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  const auto text = [&](std::uint64_t most) {
    std::string out;
    for (std::uint64_t i = 0, n = next(most + 1); i < n; ++i) {
      out += (i ? " " : "") + words[next(words.size())];
    }
    return out;
  };
  for (int i = 0; i < 1500; ++i) {
    const auto id = cat.add_file();
    cat.add_fts(id, text(i % 4 == 0 ? 60 : 6), text(4), text(2), text(3), text(2),
                text(2) + "_" + std::to_string(id) + ".jpg");
    if (i % 17 == 0) conn.execute("UPDATE files SET status = 'removed' WHERE id = ?", {id});
  }
  conn.commit();
  Connection second = cat.open_second();
  Connection third = cat.open_second();
  Connection* const lanes[] = {&conn, &second, &third};
  for (const std::string rank :
       {std::string(kBm25Expr), std::string("bm25(fts_index, 0.0, 0.0, 10.0, 0.0, 0.0, 0.0, 0.0)"),
        std::string("bm25(fts_index)")}) {
    for (const char* query : {"vi*", "vil*", "v*", "vila", "vi* kora", "vi* OR sana", "vi* NOT lomi",
                              "\"vila kora\"", "title: vi*", "NEAR(vi* sana, 2)"}) {
      for (const bool skip_removed : {false, true}) {
        for (const auto& [limit, offset] : std::vector<std::pair<std::int64_t, std::int64_t>>{
                 {1, 0}, {51, 0}, {50, 50}, {10, 700}, {200, 1200}}) {
          SCOPED_TRACE(rank + " " + query + " limit " + std::to_string(limit) + " offset " +
                       std::to_string(offset) + (skip_removed ? " skip removed" : ""));
          const auto direct = direct_page(conn, rank, query, limit, offset, skip_removed);
          std::vector<std::int64_t> got;
          for (const auto& row : ranked_fts_rows(conn, rank, query, limit, offset, skip_removed)) {
            got.push_back(row.file_id.get<std::int64_t>());
          }
          ASSERT_EQ(got, direct);
          got.clear();
          for (const auto& row : ranked_fts_rows(lanes, rank, query, limit, offset, skip_removed)) {
            got.push_back(row.file_id.get<std::int64_t>());
          }
          ASSERT_EQ(got, direct) << "split over row id ranges";
        }
      }
    }
  }

  // The page with its snippets, on the caller's connection and on a pool's, made as the index
  // makes them for each row alone.
  const auto expected_snippets = [&conn](const char* query, std::int64_t id) {
    const auto row = conn.query_one(
        "SELECT snippet(fts_index, 3, '**', '**', '...', 20) AS title,"
        " snippet(fts_index, 4, '**', '**', '...', 20) AS author,"
        " snippet(fts_index, 6, '**', '**', '...', 20) AS gps_location,"
        " snippet(fts_index, 5, '**', '**', '...', 20) AS insight_text,"
        " snippet(fts_index, 1, '**', '**', '...', 20) AS filename,"
        " snippet(fts_index, 2, '**', '**', '...', 20) AS extracted_text"
        " FROM fts_index WHERE fts_index MATCH ? AND rowid = ?",
        {std::string(query), id});
    FtsSnippetHit out{id, std::nullopt, std::nullopt, std::nullopt};
    const auto marked = [](const Json& text) -> std::optional<std::string> {
      if (!text.is_string() || text.get<std::string>().find("**") == std::string::npos) {
        return std::nullopt;
      }
      return text.get<std::string>();
    };
    for (const char* column :
         {"title", "author", "gps_location", "insight_text", "filename", "extracted_text"}) {
      if (auto text = marked((*row)[column])) {
        out.fts_snippet = std::move(text);
        out.snippet_source = column;
        break;
      }
    }
    out.fts_snippet_extracted_text = marked((*row)["extracted_text"]);
    return out;
  };
  const auto check_snippets = [&](const char* trace) {
    for (const char* query : {"vi*", "v*", "vila", "vi* OR sana", "title: vi*"}) {
      for (const auto& [limit, offset] :
           std::vector<std::pair<std::int64_t, std::int64_t>>{{51, 0}, {20, 300}}) {
        SCOPED_TRACE(std::string(trace) + " " + query + " offset " + std::to_string(offset));
        std::vector<FtsSnippetHit> expected;
        for (const auto id : direct_page(conn, kBm25Expr, query, limit, offset, true)) {
          expected.push_back(expected_snippets(query, id));
        }
        ASSERT_EQ(fts_search_with_snippets(conn, query, limit, offset), expected);
      }
    }
  };
  check_snippets("caller's connection");
  const auto pool = ReadPool::for_catalog(conn);
  ASSERT_TRUE(pool);
  {
    const ReadLease warm = pool->lease(4);
  }
  check_snippets("pooled connections");
}

// In the previous layout the index of misfiled rows follows every write of the full-text table: a
// row placed at another row id, a text file id, and their removal.
TEST(RankedFtsRows, MisfiledIndexFollowsTheWrites) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  use_previous_full_text_layout(conn);
  const auto listed = [&conn] {
    std::vector<std::int64_t> out;
    for (const auto& row :
         conn.query("SELECT id FROM fts_index_content WHERE typeof(c0) IS NOT 'integer' OR "
                    "c0 IS NOT id ORDER BY id")) {
      out.push_back(row["id"].get<std::int64_t>());
    }
    return out;
  };
  const auto a = cat.add_file();
  const auto b = cat.add_file();
  cat.add_fts(a, "alpha");
  EXPECT_EQ(listed(), std::vector<std::int64_t>{});
  conn.execute("INSERT INTO fts_index (rowid, file_id, extracted_text) VALUES (900, ?, 'beta')",
               {b});
  conn.execute("INSERT INTO fts_index (rowid, file_id, extracted_text) VALUES (901, '901', 'x')");
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{900, 901}));
  conn.execute("UPDATE fts_index SET file_id = 900 WHERE rowid = 900");
  EXPECT_EQ(listed(), std::vector<std::int64_t>{901});
  conn.execute("DELETE FROM fts_index WHERE rowid = 901");
  EXPECT_EQ(listed(), std::vector<std::int64_t>{});
}

}  // namespace
}  // namespace lumatrove::db
