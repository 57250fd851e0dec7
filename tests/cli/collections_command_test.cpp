// The saved-search command on a small catalog: save, list, run and export as a user types them,
// the argument and id checks, and catalog failures that must not pass for an empty export.
#include "lumatrove/cli/collections_command.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/saved_searches.h"
#include "lumatrove/util/text.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/cli_run.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::CatalogFixture;
using lumatrove::testing::run_cli;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the collections subcommand through the whole command line on a temporary catalog and
// compares exit code, output and stored rows. doc() fills the catalog, cli() names the same
// database file with --db, and stored() reads a row back over the fixture's own connection, so the
// two sides meet only in that file. Each test gets a new catalog, which is why saved ids start at
// 1. Recorded runs and exports both raise run_count, so the order of the cli() calls decides the
// later expected numbers.
class CollectionsCommand : public ::testing::Test {
 protected:
  void doc(const std::string& path, const std::string& text, std::int64_t modified = 1700000000,
           std::optional<std::string> status = std::nullopt) {
    // The file row goes in first, because the index row needs the id that add_file returns.
    // Without the index row the query would have no text to match.
    lumatrove::testing::FileSpec spec;
    spec.path = path;
    spec.mime_type = "image/jpeg";
    spec.modified_at = modified;
    spec.status = std::move(status);
    cat.add_fts(cat.add_file(spec), text);
  }
  lumatrove::testing::RunOutput cli(std::vector<std::string> args) {
    // The command word goes in front and --db goes last, so a test passes just the words that a
    // user types after "collections".
    args.insert(args.begin(), "collections");
    args.push_back("--db");
    args.push_back(cat.db_path().string());
    return run_cli(args);
  }
  // The id must exist, as the optional is read without a check; the test of a deleted row calls
  // get_saved_search itself.
  db::SavedSearch stored(std::int64_t id) { return *db::get_saved_search(cat.conn(), id); }

  CatalogFixture cat;
};

TEST_F(CollectionsCommand, SaveListRunAndExportAsAUserTypesThem) {
  // Two of the three files hold the word coffee, which gives the 2 results below; the tea file
  // shows that the query filters.
  doc("/vol/cafe/espresso.jpg", "coffee espresso");
  doc("/vol/cafe/latte.jpg", "coffee latte");
  doc("/vol/tea.jpg", "green tea");

  auto r = cli({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "No saved collections. Create one with:\n"
            "  lumatrove collections save \"Name\" \"query\"\n");

  r = cli({"save", "Coffee Photos", "coffee"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved collection #1: 'Coffee Photos' \u2192 'coffee'\n");

  r = cli({"list"});
  EXPECT_EQ(r.code, 0);
  // The rule character takes three bytes in UTF-8, so it is appended 80 times; the fill
  // constructor of std::string repeats single bytes only.
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "\u2500";
  // Before the first run the result column shows a dash and not 0, since 0 would mean a run that
  // found nothing.
  EXPECT_EQ(r.out,
            "ID    Name                          Query                     Results   Run  Last Run\n" +
                rule + "\n" +
                "1     Coffee Photos                 coffee                          \u2014     0  "
                "never\n");

  r = cli({"run", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Collection #1: 'Coffee Photos'\nQuery: 'coffee'\n2 result(s):\n\n"
                                "  1. "));
  EXPECT_THAT(r.out, HasSubstr("     score: "));
  EXPECT_THAT(r.out, HasSubstr("     /vol/cafe/"));
  EXPECT_EQ(stored(1).run_count, 1);
  EXPECT_EQ(stored(1).last_result_count, 2);

  r = cli({"export", "1", "--format", "txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = util::split(r.out, '\n');
  ASSERT_EQ(lines.size(), 3u);  // two paths and the empty rest after the last line feed
  // The order of the two hits is left open, so both lines are joined before the search.
  EXPECT_THAT(lines[0] + lines[1], HasSubstr("/vol/cafe/espresso.jpg"));
  EXPECT_EQ(stored(1).run_count, 2);
  EXPECT_EQ(stored(1).last_result_count, 2);

  r = cli({"list"});
  // Results 2, then run count 2 from one run and one export, then the first digits of the year;
  // the rest of the time changes from run to run.
  EXPECT_THAT(r.out, HasSubstr("coffee                          2     2  20"));
}

TEST_F(CollectionsCommand, SaveEchoesTheTrimmedNameAndQueryItStores) {
  const auto r = cli({"save", "  Harbour  ", "  boats "});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved collection #1: 'Harbour' \u2192 'boats'\n");
  EXPECT_EQ(stored(1).name, "Harbour");
  EXPECT_EQ(stored(1).query, "boats");
}

TEST_F(CollectionsCommand, ExportAndRunLeaveRemovedFilesOutAndResolveDateTerms) {
  // 1625097600 is 2021-07-01 00:00 UTC, far enough from both ends of the year that no time zone
  // moves it out of 2021.
  constexpr std::int64_t kJuly2021 = 1625097600;
  doc("/vol/a/fox21.jpg", "fox", kJuly2021);
  doc("/vol/a/fox23.jpg", "fox", 1700000000);
  // The word stands here four times, so the text matches well and only the removed status can keep
  // this file out.
  doc("/vol/a/gone21.jpg", "fox fox fox fox", kJuly2021, "removed");
  ASSERT_EQ(cli({"save", "Foxes", "fox"}).code, 0);
  ASSERT_EQ(cli({"save", "Foxes 2021", "year:2021 fox"}).code, 0);

  auto r = cli({"export", "1", "--format", "txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("gone21")));
  EXPECT_EQ(util::split(r.out, '\n').size(), 3u) << r.out;
  r = cli({"run", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n2 result(s):"));
  // The stored count leaves the removed file out as well: 2, not 3.
  EXPECT_EQ(stored(1).last_result_count, 2);

  r = cli({"export", "2", "--format", "txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  // year:2021 works as a date filter and not as a search word: of the two files still present,
  // only the one from July 2021 is left.
  EXPECT_EQ(r.out, "/vol/a/fox21.jpg\n");
  EXPECT_EQ(r.err, "");
  r = cli({"run", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n1 result(s):"));
  EXPECT_THAT(r.out, HasSubstr("/vol/a/fox21.jpg"));
}

TEST_F(CollectionsCommand, ArgumentAndIdChecks) {
  // The table runs before anything is saved, so id 99 is a valid number without a row. In the last
  // case the value holds an apostrophe, and the message puts it in double quotes instead of single
  // ones.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"save", "Trip"},
       "lumatrove collections save: requires NAME and QUERY.\n"
       "  Example: lumatrove collections save \"Coffee Photos\" coffee\n"},
      {{"run"}, "lumatrove collections run: requires a collection ID.\n"},
      {{"run", "abc"}, "lumatrove collections run: ID must be an integer, got 'abc'.\n"},
      {{"run", "99"}, "lumatrove collections run: no collection with id=99.\n"},
      {{"delete", "99"}, "lumatrove collections delete: no collection with id=99.\n"},
      {{"export", "it's"},
       "lumatrove collections export: ID must be an integer, got \"it's\".\n"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args.back());
    const auto r = cli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, message);
  }
  // Two query words are stored joined by one blank; a delete removes the row.
  ASSERT_EQ(cli({"save", "Trip", "beach", "sunset"}).code, 0);
  EXPECT_EQ(stored(1).query, "beach sunset");
  const auto r = cli({"delete", "1"});
  EXPECT_EQ(r.out, "Deleted collection #1: 'Trip'\n");
  EXPECT_FALSE(db::get_saved_search(cat.conn(), 1));

  // Calls run_cli directly, because cli() would add the fixture's own --db. An absent catalog is
  // an error with advice, not an empty list.
  const auto missing = run_cli({"collections", "list", "--db", (cat.dir() / "none.db").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "lumatrove collections: no database found. Run 'lumatrove scan <path>' first.\n");
}

// The count is the rows the query returned, written to a file; an unparsable query exports the
// header alone and counts 0; a catalog whose index is gone is an error, not 0.
TEST_F(CollectionsCommand, ExportCountsRowsAndFailsOnABrokenCatalog) {
  // The line feed in this path means that lines of output and rows need not agree; the expected
  // count is 2, the rows.
  doc("/vol/two\nlines.jpg", "zebra");
  doc("/vol/plain.jpg", "zebra");
  ASSERT_EQ(cli({"save", "Z", "zebra"}).code, 0);
  // The parenthesis is never closed. Saving accepts the query as it stands, and the trouble shows
  // only when it runs.
  ASSERT_EQ(cli({"save", "Broken", "(zebra"}).code, 0);
  const fs::path file = cat.dir() / "out.csv";
  auto r = cli({"export", "1", "--output", file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Exported 2 result(s) to " + file.string() + "\n");
  EXPECT_EQ(stored(1).last_result_count, 2);

  r = cli({"export", "2"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "path,filename,size_bytes,mime_type\n");
  EXPECT_EQ(stored(2).last_result_count, 0);

  r = cli({"export", "1", "--output", (cat.dir() / "no" / "such" / "dir.csv").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("lumatrove collections export: cannot write file: "));
  EXPECT_EQ(stored(1).run_count, 2);  // the run was recorded before the write

  // An index the opening cannot make again: a plain table in its place.
  cat.conn().execute_script(
      "DROP TABLE fts_index; CREATE TABLE fts_index (file_id INTEGER, filename TEXT, "
      "extracted_text TEXT)");
  r = cli({"export", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("fts_index"));
  // Not even the header may appear, or a script would take the failure for an export without rows.
  EXPECT_EQ(r.out, "");
  // Still 2: a query that fails is not recorded, unlike the failed write above, whose query had
  // already succeeded.
  EXPECT_EQ(stored(1).run_count, 2);
}

}  // namespace
}  // namespace lumatrove::cli
