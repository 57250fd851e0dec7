// Tests of saved searches: switches, names, edits, runs, and the count and export of a query.
#include "lumatrove/db/saved_searches.h"

#include <fstream>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;

// GoogleTest builds a new object of this class for each test, and the catalog fixture is a member,
// so the counts expected below take in just the rows that the test itself added.
class SavedSearches : public ::testing::Test {
 protected:
  // A file whose name and body both hold `word`.
  std::int64_t add(const std::string& path, const std::string& word, std::int64_t size = 100,
                   std::optional<std::string> mime = "image/jpeg") {
    FileSpec spec;
    spec.path = path;
    spec.size_bytes = size;
    spec.mime_type = std::move(mime);
    const auto id = cat.add_file(spec);
    // The full-text row is written under the id that add_file returned, which ties a hit back to
    // its file. The word goes into the indexed text, so a query for zebra finds /vol/live.jpg
    // although that path does not contain the word.
    cat.add_fts(id, word + " notes");
    return id;
  }

  CatalogFixture cat;
};

TEST_F(SavedSearches, SwitchesAreLaidOverTheDefaultsInTheirOrder) {
  // Name and query are given with blanks at both ends, and the stored values must come back
  // trimmed.
  const auto id = create_saved_search(cat.conn(), "  Trip  ", " paris ", std::nullopt,
                                      Json{{"vision", true}, {"extra", 1}});
  const auto s = get_saved_search(cat.conn(), id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "Trip");
  EXPECT_EQ(s->query, "paris");
  // The text is compared exactly, so member order and spacing count. The given vision value
  // replaces the default in its place between audio and archive, while extra, which has no
  // default, goes to the end.
  EXPECT_EQ(*s->provider_flags_json,
            R"({"filename": true, "ocr": true, "gps": true, "audio": true, "vision": true, )"
            R"("archive": true, "extra": 1})");
  EXPECT_EQ(s->collection_type, "search");
  EXPECT_EQ(s->run_count, 0);
  // A search that has not run yet has no time and no result count, which keeps it apart from one
  // that ran and found 0 files.
  EXPECT_FALSE(s->last_run_at);
  EXPECT_FALSE(s->last_result_count);
  EXPECT_EQ(s->to_json().back(), s->provider_flags);
}

TEST_F(SavedSearches, ListsByNameWithoutCaseAndFiltersByType) {
  // The mixed case is needed: plain byte order puts capitals first and would give Alpha, Gamma,
  // beta.
  create_saved_search(cat.conn(), "beta", "b");
  create_saved_search(cat.conn(), "Alpha", "a");
  create_saved_search(cat.conn(), "Gamma", "g", std::nullopt, nullptr, "other");
  std::vector<std::string> names;
  for (const auto& s : list_saved_searches(cat.conn())) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
  EXPECT_EQ(list_saved_searches(cat.conn(), "other").size(), 1u);
  // An empty type means no filter, so the search of type other is listed along with the rest.
  EXPECT_EQ(list_saved_searches(cat.conn(), "").size(), 3u);
}

TEST_F(SavedSearches, EditKeepsStoredSwitchesTextByteForByteAndQueryFixed) {
  const auto id = create_saved_search(cat.conn(), "Trip", "paris");
  // A hand-written text with its own spacing, as another writer might have left it.
  cat.conn().execute("UPDATE saved_searches SET provider_flags_json = ? WHERE id = ?",
                     {R"({"vision":true,  "ocr":false})", id});
  cat.conn().commit();
  // Just the description is set here. Parsing the switches and writing them out again would lose
  // the double space, so an edit that does not name them must leave their text alone.
  ASSERT_TRUE(update_saved_search(cat.conn(), id, {.description = "summer"}));
  auto s = get_saved_search(cat.conn(), id);
  EXPECT_EQ(*s->provider_flags_json, R"({"vision":true,  "ocr":false})");
  EXPECT_EQ(*s->description, "summer");
  EXPECT_EQ(s->name, "Trip");

  // A blank name leaves the old one in place. The given switches are laid over the stored ones,
  // not over the defaults: ocr turns from false to true, vision stays, and filename or gps do not
  // appear. The merged text is now written in the standard spacing.
  ASSERT_TRUE(
      update_saved_search(cat.conn(), id, {.name = "  ", .provider_flags = Json{{"ocr", true}}}));
  s = get_saved_search(cat.conn(), id);
  EXPECT_EQ(s->name, "Trip");
  EXPECT_EQ(*s->provider_flags_json, R"({"vision": true, "ocr": true})");
  EXPECT_EQ(s->query, "paris");
  // No row has this id, so the edit reports false.
  EXPECT_FALSE(update_saved_search(cat.conn(), id + 1, {.name = "x"}));
}

TEST_F(SavedSearches, UnreadableSwitchesReadAsEmpty) {
  const auto id = create_saved_search(cat.conn(), "Trip", "paris");
  // The three texts fail in different ways: nothing to parse, a parse error, and valid JSON that
  // is an array where an object is needed.
  for (const char* text : {"", "not json", "[1, 2]"}) {
    SCOPED_TRACE(text);
    cat.conn().execute("UPDATE saved_searches SET provider_flags_json = ? WHERE id = ?",
                       {text, id});
    cat.conn().commit();
    // The optional is dereferenced without a check because the search itself must still be
    // returned, with an empty object for its switches.
    EXPECT_EQ(get_saved_search(cat.conn(), id)->provider_flags, Json::object());
  }
}

TEST_F(SavedSearches, RunsAreCountedAndDeleteSaysWhetherARowWent) {
  const auto id = create_saved_search(cat.conn(), "Trip", "paris");
  // Three runs give a run count of 3, and the last result count is that of the latest run, 2, not
  // the highest or the sum.
  for (const int n : {5, 7, 2}) update_saved_search_stats(cat.conn(), id, n);
  // An id without a row must neither throw nor change the counters of the existing search.
  update_saved_search_stats(cat.conn(), id + 10, 4);
  const auto s = get_saved_search(cat.conn(), id);
  EXPECT_EQ(s->run_count, 3);
  EXPECT_EQ(s->last_result_count, 2);
  EXPECT_EQ(s->last_run_at->size(), 20u);
  EXPECT_TRUE(delete_saved_search(cat.conn(), id));
  EXPECT_FALSE(delete_saved_search(cat.conn(), id));
  EXPECT_FALSE(get_saved_search(cat.conn(), id));
}

TEST_F(SavedSearches, CsvExportQuotesFieldsAndLeavesAbsentValuesEmpty) {
  const auto a = add("/vol/a,b.jpg", "zebra", 2048);
  // A size of 0 and a missing type both come out as empty fields, which is why this row ends in
  // two commas. The quotes inside the path are doubled and the field is quoted as a whole.
  const auto b = add("/vol/say \"hi\".jpg", "zebra", 0, std::nullopt);
  const auto out = export_saved_search_results(cat.conn(), "zebra");
  EXPECT_EQ(out.count, 2);
  // Equal ranks fall back to file id order.
  ASSERT_LT(a, b);
  EXPECT_EQ(out.text,
            "path,filename,size_bytes,mime_type\n"
            "\"/vol/a,b.jpg\",\"a,b.jpg\",2048,image/jpeg\n"
            "\"/vol/say \"\"hi\"\".jpg\",\"say \"\"hi\"\".jpg\",,\n");
}

// A path may hold a line feed: the count is the rows returned, never the text's line feeds.
TEST_F(SavedSearches, ExportCountsRowsNotLineFeeds) {
  add("/vol/two\nlines.jpg", "zebra");
  add("/vol/plain.jpg", "zebra");
  const auto txt = export_saved_search_results(cat.conn(), "zebra", 10000, "txt");
  EXPECT_EQ(txt.count, 2);
  // The sizes are compared so that the order of the two rows does not matter: 19 and 15 characters
  // make 34 either way. The text holds three line feeds for two rows.
  EXPECT_EQ(txt.text.size(), std::string("/vol/two\nlines.jpg\n/vol/plain.jpg\n").size());
  EXPECT_NE(txt.text.find("/vol/two\nlines.jpg\n"), std::string::npos);
  const auto csv = export_saved_search_results(cat.conn(), "zebra");
  EXPECT_EQ(csv.count, 2);
  EXPECT_NE(csv.text.find("\"/vol/two\nlines.jpg\""), std::string::npos);
  // Two files match, but with a limit of 1 the count is the one row returned.
  EXPECT_EQ(export_saved_search_results(cat.conn(), "zebra", 1, "txt").count, 1);
}

TEST_F(SavedSearches, RemovedFilesAreNeitherCountedNorExported) {
  const auto live = add("/vol/live.jpg", "zebra");
  // Three occurrences of the word would rank this file ahead of the live one if its status were
  // not looked at.
  const auto gone = add("/vol/gone.jpg", "zebra zebra zebra");
  cat.conn().execute("UPDATE files SET status = 'removed' WHERE id = ?", {gone});
  cat.conn().commit();
  EXPECT_EQ(count_saved_search_results(cat.conn(), "zebra"), 1);
  const auto txt = export_saved_search_results(cat.conn(), "zebra", 10000, "txt");
  EXPECT_EQ(txt.text, "/vol/live.jpg\n");
  EXPECT_EQ(txt.count, 1);
  // A restriction from the query's terms: only its files, and with no text left all of them.
  const std::vector<std::int64_t> both = {live, gone};
  // The restriction narrows the hits and does not bring a removed file back, so the one id given
  // here yields nothing.
  EXPECT_EQ(export_saved_search_results(cat.conn(), "zebra", 10000, "txt",
                                        std::vector<std::int64_t>{gone})
                .count,
            0);
  EXPECT_EQ(export_saved_search_results(cat.conn(), "", 10000, "txt", both).text,
            "/vol/live.jpg\n");
  // A list that is present but empty allows no file at all; reading it as no restriction would be
  // a different answer. The header line is written even without rows.
  EXPECT_EQ(export_saved_search_results(cat.conn(), "", 10000, "csv", std::vector<std::int64_t>{})
                .text,
            "path,filename,size_bytes,mime_type\n");
}

TEST_F(SavedSearches, BlankAndUnparsableQueriesCountAndExportNothing) {
  add("/vol/zebra.jpg", "zebra");
  // This count shows that the file can be found, so the zeros below come from the queries.
  EXPECT_EQ(count_saved_search_results(cat.conn(), "zebra"), 1);
  // Two blank queries, then an open quote, a bare operator, an unknown column and an open bracket,
  // each of which FTS5 refuses with an error. The caller gets an empty result for them, not an
  // exception.
  for (const char* query : {"", "   ", "zebra\"", "AND", "nosuchcolumn:zebra", "(zebra"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(count_saved_search_results(cat.conn(), query), 0);
    const auto csv = export_saved_search_results(cat.conn(), query);
    EXPECT_EQ(csv.text, "path,filename,size_bytes,mime_type\n");
    EXPECT_EQ(csv.count, 0);
    EXPECT_EQ(export_saved_search_results(cat.conn(), query, 10000, "txt").text, "");
  }
  // FTS5 syntax passes through: a column filter of the index works.
  EXPECT_EQ(count_saved_search_results(cat.conn(), "extracted_text:zebra"), 1);
}

// A catalog that cannot be read is a failure, never "no hits".
TEST_F(SavedSearches, CatalogFailuresReachTheCaller) {
  add("/vol/zebra.jpg", "zebra");
  // The missing table raises an error from the same statement as a malformed query does, so the
  // code has to tell the two apart: the malformed query counts as 0 and this one must throw.
  cat.conn().execute_script("DROP TABLE fts_index");
  EXPECT_THROW(count_saved_search_results(cat.conn(), "zebra"), SqliteError);
  EXPECT_THROW(export_saved_search_results(cat.conn(), "zebra"), SqliteError);

  const auto junk = cat.dir() / "junk.db";
  // The temporary stream is closed at the end of this statement, so all 4096 bytes are on disk
  // before the open. SQLite reads the header on first use, which lets the open succeed and the
  // first query fail.
  std::ofstream(junk) << std::string(4096, 'x');
  Connection damaged = Connection::open(junk, SQLITE_OPEN_READONLY);
  EXPECT_THROW(count_saved_search_results(damaged, "zebra"), SqliteError);
  EXPECT_THROW(export_saved_search_results(damaged, "zebra", 10, "txt"), SqliteError);
}

}  // namespace
}  // namespace lumatrove::db
