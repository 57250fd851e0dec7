// Tests of the `search` subcommand: full-text results, filters, collapse, the unified engine and
// the error and missing-catalog roads.
#include "lumatrove/cli/search_command.h"
#include "lumatrove/cli/search_command_internal.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/migrations.h"
#include "lumatrove/db/read_pool.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/people/face_store.h"
#include "lumatrove/people/store_file.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/util/utf8.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/read_only_mount.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using lumatrove::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using lumatrove::testing::run_cli;
using lumatrove::testing::RunOutput;

// Puts the subcommand in front, so the argument lists in the tests begin with the query. The
// command runs with the program's own registry unless a test builds one itself.
RunOutput run_search(std::vector<std::string> args) {
  args.insert(args.begin(), "search");
  return run_cli(args);
}

// Most files here are modified at exactly this second, so a filter set to the same value tests the
// boundary itself.
constexpr std::int64_t kMarch1 = 1709251200;  // 2024-03-01 00:00:00 UTC

// A catalog whose default drive has a display name and a location, with text files about a
// forecast, a PDF known only by its name, files of mixed types and a duplicate pair.
class SearchCommandTest : public ::testing::Test {
 protected:
  // The sizes, times and texts are chosen for the tests below. The first text is mostly "forecast"
  // and the second has the word once among many, so the first ranks higher. The second is also one
  // second older, which puts it on the day before.
  SearchCommandTest() {
    const std::int64_t drive = cat.default_drive();
    cat.conn().execute(
        "UPDATE drives SET display_name = 'Archive Disk', physical_location = 'Desk drawer' "
        "WHERE id = ?",
        {drive});
    // The command opens the catalog through a connection of its own and sees what has been
    // committed.
    cat.conn().commit();
    weather = add("/vol/default/notes/weather-notes.txt", "text/plain", 2048, kMarch1);
    cat.add_fts(weather, "forecast forecast rain forecast");
    groceries = add("/vol/default/notes/groceries.txt", "text/plain", 10, kMarch1 - 1);
    cat.add_fts(groceries,
                "milk bread eggs butter cheese apples pears coffee tea rice beans soup and the "
                "weather forecast");
    // Gets no indexed text, so a plain search cannot find it, while the unified search can by the
    // words of its name.
    itinerary = add("/vol/default/trips/holiday-itinerary.pdf", "application/pdf", 5000, kMarch1);
  }
  // Adds a file row but no text: a test that wants a full-text hit calls add_fts() with the
  // returned id. Drive 0 stands for the default drive, a missing `mime` for a file of unknown
  // type. The status is always "extracted", so tests that need another one change the row
  // afterwards.
  std::int64_t add(const std::string& path, std::optional<std::string> mime, std::int64_t size,
                   std::int64_t modified, std::int64_t drive = 0) {
    FileSpec spec;
    spec.drive_id = drive;
    spec.path = path;
    spec.mime_type = std::move(mime);
    spec.size_bytes = size;
    spec.modified_at = modified;
    spec.status = "extracted";
    return cat.add_file(spec);
  }
  // Works on a copy of the arguments and adds the fixture's catalog at the end, so the same list
  // can be reused.
  std::vector<std::string> with_db(std::vector<std::string> args) const {
    args.push_back("--db");
    args.push_back(cat.db_path().string());
    return args;
  }

  CatalogFixture cat;
  std::int64_t weather = 0, groceries = 0, itinerary = 0;
};

TEST_F(SearchCommandTest, StandardSearchPrintsTheBestMatchFirstInExactBlocks) {
  const RunOutput r = run_search(with_db({"forecast"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // The size of 2048 bytes prints as 2.0 KB and 10 bytes stay a plain count. The comparison stops
  // at the second file's heading, because where the snippet of its longer text is cut is not what
  // this test is about.
  EXPECT_THAT(r.out, StartsWith("2 result(s) for 'forecast':\n\n"
                                "  weather-notes.txt  (2.0 KB  text/plain)\n"
                                "  Repository: Archive Disk\n"
                                "  Location: Desk drawer\n"
                                "  Path: /vol/default/notes/weather-notes.txt\n"
                                "  Snippet: \"[forecast] [forecast] rain [forecast]\"\n\n"
                                "  groceries.txt  (10 B  text/plain)\n"));
  // Pins the end as well: the last block closes with its snippet and one blank line, and nothing
  // follows.
  EXPECT_THAT(r.out, ::testing::EndsWith("forecast]\"\n\n"));
}

TEST_F(SearchCommandTest, StemmedFormsFindTheBaseWord) {
  // The index reduces both forms to the same stem, so the files that hold "forecast" are found, in
  // the same order. The heading still quotes the word as typed.
  const RunOutput r = run_search(with_db({"forecasting"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("2 result(s) for 'forecasting':\n\n  weather-notes.txt  ("));
}

TEST_F(SearchCommandTest, NoHitsAndZeroLimitFindNothingWithTheQueryQuoted) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The third query holds a single quote, so the message switches to double quotes around it. A
  // limit of 0 is taken literally as no results, not as no limit.
  const std::vector<Case> cases = {
      {{"itinerary"}, "No results found for: 'itinerary'\n"},  // a name is not in the text index
      {{"forecast", "--limit", "0"}, "No results found for: 'forecast'\n"},
      {{"zz'zz", "--unified"}, "No results found for: \"zz'zz\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunOutput r = run_search(with_db(c.args));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(SearchCommandTest, DateFiltersAreInclusiveAfterAndExclusiveBefore) {
  // The file is modified at midnight exactly and is kept, so the lower bound is inclusive. The
  // blanks around the date are dropped, both for the comparison and in the summary line.
  RunOutput r = run_search(with_db({"forecast", "--modified-after", " 2024-03-01 "}));
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("Filters: Modified after: 2024-03-01\n\n"
                                "1 result(s) for 'forecast':\n\n  weather-notes.txt"));
  // The same second as an upper bound leaves that file out and keeps the one from a second
  // earlier. The summary prints a date even when a timestamp was given.
  r = run_search(with_db({"forecast", "--modified-before", std::to_string(kMarch1)}));
  EXPECT_THAT(r.out, StartsWith("Filters: Modified before: 2024-03-01\n\n"
                                "1 result(s) for 'forecast':\n\n  groceries.txt"));
  // A file without a modification time is left out by either filter.
  cat.conn().execute("UPDATE files SET modified_at = NULL WHERE id = ?", {weather});
  cat.conn().commit();
  // Any time since 1970 passes a lower bound of 0, so the missing time alone can be what removes
  // the file.
  r = run_search(with_db({"forecast", "--modified-after", "0"}));
  EXPECT_THAT(r.out, HasSubstr("1 result(s)"));
  EXPECT_THAT(r.out, HasSubstr("groceries.txt"));
}

TEST_F(SearchCommandTest, TypeStatusAndRepositoryFiltersNarrowTheHits) {
  const std::int64_t none = add("/vol/default/misc/q1.dat", std::nullopt, 1, kMarch1);
  const std::int64_t octet =
      add("/vol/default/misc/q2.bin", "application/octet-stream", 1, kMarch1);
  const std::int64_t png = add("/vol/default/misc/q3.png", "image/png", 1, kMarch1);
  const std::int64_t second = cat.add_drive("/vol/second", "Second");
  const std::int64_t elsewhere = add("/vol/second/q4.txt", "text/plain", 1, kMarch1, second);
  // All four get the same single word, so the text search finds each of them and the filters alone
  // decide what is shown.
  for (std::int64_t id : {none, octet, png, elsewhere}) cat.add_fts(id, "quarterly");
  // Done after adding, because add() stores every file as extracted.
  cat.conn().execute("UPDATE files SET status = 'hashed' WHERE id = ?", {octet});
  cat.conn().commit();

  struct Case {
    std::vector<std::string> args;
    std::string filters;
    std::vector<std::string> shown;
  };
  const std::string sid = std::to_string(second);
  // A file without a type and one of the general binary type both count as "other". Plain text
  // counts as a document. Several filters narrow the hits together and are listed in one summary
  // line.
  const std::vector<Case> cases = {
      {{"--file-type", "other"}, "Type: other", {"q1.dat", "q2.bin"}},
      {{"--file-type", "image"}, "Type: image", {"q3.png"}},
      {{"--file-type", "document"}, "Type: document", {"q4.txt"}},
      {{"--status", "hashed"}, "Status: hashed", {"q2.bin"}},
      {{"--repository", sid}, "Repository " + sid, {"q4.txt"}},
      {{"--repository", sid, "--file-type", "document", "--modified-after", "2024-03-01"},
       "Repository " + sid + " \u00b7 Type: document \u00b7 Modified after: 2024-03-01",
       {"q4.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters);
    std::vector<std::string> args = {"quarterly"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunOutput r = run_search(with_db(args));
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, StartsWith("Filters: " + c.filters + "\n\n" +
                                  std::to_string(c.shown.size()) + " result(s) for 'quarterly':"));
    // Goes through all four names and not just the expected ones, so an extra hit fails the test
    // as surely as a missing one.
    for (const char* name : {"q1.dat", "q2.bin", "q3.png", "q4.txt"}) {
      const bool wanted = std::find(c.shown.begin(), c.shown.end(), name) != c.shown.end();
      // The blanks and the opening bracket tie the match to a heading line; the name also occurs
      // in the path line.
      EXPECT_EQ(r.out.find(std::string("  ") + name + "  (") != std::string::npos, wanted) << name;
    }
  }
  // The second drive has no display name: its label is the volume label.
  const RunOutput r = run_search(with_db({"quarterly", "--repository", sid}));
  EXPECT_THAT(r.out, HasSubstr("  Repository: Second\n  Path: /vol/second/q4.txt\n"));
}

TEST_F(SearchCommandTest, CollapseKeepsTheBestRankedCopyOfEachGroup) {
  const std::int64_t first = add("/vol/default/a/lighthouse.txt", "text/plain", 1, kMarch1);
  const std::int64_t copy = add("/vol/default/b/copy.txt", "text/plain", 1, kMarch1);
  cat.add_fts(first, "lighthouse lighthouse");
  cat.add_fts(copy, "lighthouse and a long tail of other words to rank it lower");
  // The pair is tied together by the group alone. Their texts differ on purpose, so that their
  // ranks differ and it is clear which copy should stay.
  const std::int64_t group = cat.add_group("abc123", {first, copy});

  RunOutput r = run_search(with_db({"lighthouse"}));
  EXPECT_THAT(r.out, StartsWith("2 result(s) for 'lighthouse':"));
  // Without the switch both copies are listed, each free to carry the line that names their group.
  EXPECT_THAT(r.out, HasSubstr("  [duplicate group " + std::to_string(group) + "]\n"));

  r = run_search(with_db({"lighthouse", "--collapse-duplicates"}));
  // Of two hits one is held back, which gives 1 suppressed and 1 result. The copy that stays is
  // the one with the denser text.
  EXPECT_THAT(r.out, StartsWith("Filters: Duplicates collapsed (1 suppressed)\n\n"
                                "1 result(s) for 'lighthouse':\n\n  lighthouse.txt"));
  // With nothing to collapse the summary still names the switch.
  r = run_search(with_db({"forecast", "--collapse-duplicates"}));
  EXPECT_THAT(r.out, StartsWith("Filters: Duplicates collapsed (0 suppressed)\n\n2 result(s)"));
}

// The catalog does not exist. If it were looked at first, the output would be the hint about
// scanning with exit code 0, so code 1 and the message on the error stream prove the order of the
// checks.
TEST(SearchCommandErrors, BadFiltersFailBeforeTheCatalogIsLookedAt) {
  TempDir dir;
  const std::string db = (dir / "absent.db").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string tail = ". Must be YYYY-MM-DD or a Unix timestamp (integer).\n";
  // The dates fail for different reasons: a negative number, a month 13, a 29 February outside a
  // leap year and a plain word. Type names are matched with their case, so "Image" is refused
  // although "image" is valid.
  const std::vector<Case> cases = {
      {{"--modified-after", "-5"}, "lumatrove search: invalid --modified-after '-5'" + tail},
      {{"--modified-after", "2024-13-01"},
       "lumatrove search: invalid --modified-after '2024-13-01'" + tail},
      {{"--modified-before", "2023-02-29"},
       "lumatrove search: invalid --modified-before '2023-02-29'" + tail},
      {{"--modified-before", "yesterday"},
       "lumatrove search: invalid --modified-before 'yesterday'" + tail},
      {{"--status", "bogus"},
       "lumatrove search: invalid status 'bogus'. Must be one of: cataloged, embedded, error, "
       "extracted, hashed, io_error, removed, skipped, timeout, unsupported\n"},
      {{"--file-type", "Image"},
       "lumatrove search: invalid file-type 'Image'. Must be one of: archive, audio, document, "
       "image, other, video\n"},
      {{"--repository", "0"}, "lumatrove search: --repository must be a positive integer, got 0\n"},
      {{"--repository", "-3"},
       "lumatrove search: --repository must be a positive integer, got -3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // "report" is the query here, not a subcommand.
    std::vector<std::string> args = {"report", "--db", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunOutput r = run_search(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(db));
}

TEST(SearchCommandErrors, MissingCatalogPrintsTheHintAndCreatesNothing) {
  TempDir dir;
  const std::string db = (dir / "absent.db").string();
  // The third case shows that the missing catalog is noticed before the calibration name is
  // checked: "bogus" brings the hint and no error.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"--unified"}, {"--unified", "--calibration", "bogus"}}) {
    std::vector<std::string> args = {"report", "--db", db};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunOutput r = run_search(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "No database found. Run 'lumatrove scan <path>' first.\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(db));
}

TEST_F(SearchCommandTest, PlainSearchHandsTheCatalogABoundedQuery) {
  std::string huge;
  while (huge.size() < 100 * 1024) huge += "forecast ";
  // Lets the command declare its own options and parses real arguments with them, so the inner
  // function called below gets what the command line would give it.
  Parser parser("lumatrove search");
  search_command().setup(parser);
  std::ostringstream out, err;
  const auto parsed = parser.parse({huge, "--db", cat.db_path().string()}, out, err);
  // An exit code at this point would mean that parsing had already ended the run, and the
  // arguments could not be used.
  ASSERT_FALSE(parsed.exit_code);

  std::vector<std::string> seen;
  // The last argument stands in for the full-text lookup. It notes the query it is given and then
  // calls the real lookup, so the test sees what reaches the catalog and still gets real results.
  const int code = detail::cmd_search_standard(
      parsed.args, out, err, CatalogOpeners{},
      [&seen](db::Connection& conn, std::string_view query, std::int64_t limit,
              std::int64_t offset, bool removed) {
        seen.emplace_back(query);
        return db::fts_search_with_snippets(conn, query, limit, offset, removed);
      });
  EXPECT_EQ(code, 0) << err.str();
  ASSERT_EQ(seen.size(), 1u);
  // The text is the word repeated 11,378 times, 102,402 characters in all, and arrives as the
  // single word. Shortening it loses no hit, since repeating a word asks for nothing new.
  EXPECT_EQ(seen[0], "forecast");
  EXPECT_LE(util::cp_count(seen[0]), search::kMaxQueryChars);
  EXPECT_THAT(out.str(), HasSubstr("  weather-notes.txt  (2.0 KB  text/plain)\n"));

  // The command itself takes the same road.
  const RunOutput r = run_search(with_db({huge, "--limit", "1"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  weather-notes.txt  (2.0 KB  text/plain)\n"));
}

TEST_F(SearchCommandTest, UnknownRepositoryAndRejectedQueries) {
  // A well-formed id that is not in the catalog can be found out after opening it, unlike the 0
  // and -3 of the earlier test. It ends with code 1, while a query that the index rejects ends
  // with 0.
  RunOutput r = run_search(with_db({"forecast", "--repository", "99"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lumatrove search: no repository with id=99\n");

  // A text the index cannot parse is its error, with exit code 0 and nothing on out.
  r = run_search(with_db({"\"forecast"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lumatrove search: query error: unterminated string\n");
}

// The full-text query language reaches the index as typed, every hyphen taken as a blank.
TEST_F(SearchCommandTest, QueryLanguageReachesTheIndex) {
  // Adds a file and its text in one step. Its name matters as well, since some of the queries
  // below are answered by the name.
  const auto text_file = [&](const std::string& name, const std::string& text) {
    cat.add_fts(add("/vol/default/more/" + name, "text/plain", 10, kMarch1), text);
  };
  text_file("kyoto-trip.txt", "photos from kyoto and osaka");
  text_file("kyoto-backup.txt", "kyoto zip archive");
  text_file("city.txt", "we flew to new york in may");
  text_file("shoes.txt", "new shoes, york ham");
  const std::vector<std::string> names = {"weather-notes.txt", "groceries.txt", "kyoto-trip.txt",
                                          "kyoto-backup.txt",  "city.txt",      "shoes.txt"};
  struct Case {
    const char* query;
    std::vector<std::string> shown;  // file names, in the order of `names`
  };
  // The two files with "new" and "york" tell the operators apart: in one the words are neighbours,
  // in the other "shoes" stands between them. AND takes both, while the phrase and NEAR with
  // distance 0 take the first. The last query shows the hyphen rule: it becomes two words, and
  // both must be there, so the groceries file with "weather" alone is left out.
  const Case cases[] = {
      {"\"new york\"", {"city.txt"}},
      {"new AND york", {"city.txt", "shoes.txt"}},
      {"new OR osaka", {"kyoto-trip.txt", "city.txt", "shoes.txt"}},
      {"kyoto NOT zip", {"kyoto-trip.txt"}},
      {"NEAR(new york, 0)", {"city.txt"}},
      {"osa*", {"kyoto-trip.txt"}},
      {"(kyoto OR rain) NOT zip", {"weather-notes.txt", "kyoto-trip.txt"}},
      {"filename:groceries", {"groceries.txt"}},
      {"weather-notes", {"weather-notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const RunOutput r = run_search(with_db({c.query}));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // Stops before the query, because the quotes around it change with the characters it contains.
    EXPECT_THAT(r.out, StartsWith(std::to_string(c.shown.size()) + " result(s) for "));
    std::vector<std::string> shown;
    // Collects the hits in the order of `names`, so the comparison is about which files were found
    // and not about their rank.
    for (const auto& name : names) {
      if (r.out.find("\n  " + name + "  (") != std::string::npos) shown.push_back(name);
    }
    EXPECT_EQ(shown, c.shown) << r.out;
  }
  // Each of these breaks the grammar in its own way: an open quote, an operator with nothing after
  // it, a column that the index does not have and a star without a word before it. The index's
  // message is passed on unchanged.
  const std::pair<const char*, const char*> rejected[] = {
      {"new york\"", "unterminated string"},
      {"kyoto NOT", "fts5: syntax error near \"\""},
      {"place:kyoto", "no such column: place"},
      {"*reads", "fts5: syntax error near \"*\""},
  };
  for (const auto& [query, message] : rejected) {
    SCOPED_TRACE(query);
    const RunOutput r = run_search(with_db({query}));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("lumatrove search: query error: ") + message + "\n");
  }
}

TEST_F(SearchCommandTest, ARemovedFileNeverAppearsInThePlainSearch) {
  FileSpec spec;
  spec.path = "/vol/default/old/forecast-archive.txt";
  spec.mime_type = "text/plain";
  spec.status = "removed";
  // With the word five times and nothing else, this file would be a strong hit, so its absence
  // below is due to its status and not to its rank.
  cat.add_fts(cat.add_file(spec), "forecast forecast forecast forecast forecast");

  RunOutput r = run_search(with_db({"forecast"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("2 result(s) for 'forecast':"));
  EXPECT_THAT(r.out, Not(HasSubstr("forecast-archive.txt")));
  // Asked for by status, they are what is listed.
  r = run_search(with_db({"forecast", "--status", "removed"}));
  EXPECT_THAT(r.out, HasSubstr("1 result(s) for 'forecast':"));
  EXPECT_THAT(r.out, HasSubstr("forecast-archive.txt"));
}

TEST_F(SearchCommandTest, QueryTermsResolveOrSayPlainlyTheyAreNotAvailable) {
  // The three files cross two years with two words: one matches both the year and "fox", one the
  // word alone and one the year alone. A term that was ignored would let an extra file through.
  constexpr std::int64_t kJuly2021 = 1625097600;
  const std::int64_t fox21 = add("/vol/default/fox/fox-2021.txt", "text/plain", 10, kJuly2021);
  cat.add_fts(fox21, "a quick fox");
  const std::int64_t fox24 = add("/vol/default/fox/fox-2024.txt", "text/plain", 10, kMarch1);
  cat.add_fts(fox24, "a slow fox");
  const std::int64_t hare21 = add("/vol/default/fox/hare-2021.txt", "text/plain", 10, kJuly2021);
  cat.add_fts(hare21, "a hare");
  // Looks for the path lines, which the plain and the unified output both print, so one helper
  // serves both modes. The folder in front keeps it from matching a heading.
  const auto shown = [](const RunOutput& r) {
    std::vector<std::string> out;
    for (const char* name : {"fox-2021.txt", "fox-2024.txt", "hare-2021.txt"}) {
      if (r.out.find("/fox/" + std::string(name) + "\n") != std::string::npos) out.push_back(name);
    }
    return out;
  };
  using Names = std::vector<std::string>;

  RunOutput r = run_search(with_db({"year:2021 fox"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(shown(r), (Names{"fox-2021.txt"})) << r.out;
  // A date term needs no words beside it: alone it lists the files of that year.
  r = run_search(with_db({"year:2021"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(shown(r), (Names{"fox-2021.txt", "hare-2021.txt"})) << r.out;
  r = run_search(with_db({"--unified", "date:2024-03-01 fox"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(shown(r), (Names{"fox-2024.txt"})) << r.out;

  // Nobody is tagged yet: a named person is in no file.
  r = run_search(with_db({"person:alice fox"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "No results found for: 'person:alice fox'\n");
  {
    // The block closes this connection to the face store before the next search runs.
    db::Connection faces = people::open_faces_db();
    // Ties the store to this catalog. File ids have a meaning within one catalog alone, so faces
    // from another could point at the wrong files.
    people::bind_store_to_catalog(faces, people::catalog_identity_of(cat.db_path()));
    // The name is stored with a capital and asked for without one, so the lookup has to disregard
    // case.
    const auto cluster = people::create_cluster(faces, "Alice", "m");
    people::add_face_instance(faces, {.cluster_id = cluster, .file_id = fox24});
  }
  r = run_search(with_db({"person:alice fox"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(shown(r), (Names{"fox-2024.txt"})) << r.out;
  r = run_search(with_db({"--unified", "person:alice fox"}));
  EXPECT_EQ(shown(r), (Names{"fox-2024.txt"})) << r.out;
  // The store is opened without a path and is not part of the fixture's catalog, so it is removed
  // here by hand.
  people::delete_faces_db();

  // What cannot be resolved here is searched as words, and the command says so.
  const std::pair<const char*, const char*> unavailable[] = {
      {"similar:7 fox", "lumatrove search: similar: terms are not available in this search; "
                        "searched as words.\n"},
      {"month:13 fox", "lumatrove search: \"month:13\" is not a date term (year:YYYY, month:M or "
                       "date:YYYY-MM-DD); searched as words.\n"},
  };
  for (const auto& [query, notice] : unavailable) {
    SCOPED_TRACE(query);
    r = run_search(with_db({query}));
    EXPECT_EQ(r.code, 0);
    // The notice goes to the error stream and the code stays 0: the search has run, with the term
    // taken as words.
    EXPECT_EQ(r.err, notice);
    // Passed on as typed, the prefix would be read as a column name and rejected, as "place:kyoto"
    // is in the test above.
    EXPECT_THAT(r.out, Not(HasSubstr("no such column")));
  }
}

TEST_F(SearchCommandTest, UnifiedSearchFindsFileNameWords) {
  // The plain search finds nothing for this word, as shown earlier, because the file has no
  // indexed text. The unified search also looks at names and folders and says so in the line under
  // "matched".
  RunOutput r = run_search(with_db({"itinerary", "--unified"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "1 result(s) for 'itinerary':\n\n"
            "1. holiday-itinerary.pdf\n"
            "   score: 1.00\n"
            "   matched:\n"
            "   - Filename or folder matched 'itinerary'\n"
            "   Path: /vol/default/trips/holiday-itinerary.pdf\n\n");

  // The heading names the calibration when one is asked for; the run above without the option has
  // no such mark.
  r = run_search(with_db({"itinerary", "--unified", "--calibration", "borda"}));
  EXPECT_THAT(r.out,
              StartsWith("1 result(s) for 'itinerary' [borda]:\n\n1. holiday-itinerary.pdf\n"));

  r = run_search(with_db({"zebra", "--unified"}));
  EXPECT_EQ(r.out, "No results found for: 'zebra'\n");
}

TEST_F(SearchCommandTest, UnifiedSourceSwitchesReachTheEngine) {
  // The word stands in the indexed text and not in the file's name, so the hit depends on the
  // source that `--no-ocr` turns off.
  RunOutput r = run_search(with_db({"rain", "--unified"}));
  EXPECT_THAT(r.out, StartsWith("1 result(s) for 'rain':\n\n1. weather-notes.txt\n"));
  r = run_search(with_db({"rain", "--unified", "--no-ocr"}));
  EXPECT_EQ(r.out, "No results found for: 'rain'\n");
}

TEST_F(SearchCommandTest, UnifiedDiagnosticsAndCalibrationErrors) {
  RunOutput r = run_search(
      with_db({"itinerary", "--unified", "--diagnostics", "--calibration", "rrf", "--no-vision"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("Query: \"itinerary\"\n"));
  EXPECT_THAT(r.out, HasSubstr("\n1. holiday-itinerary.pdf\n   filename score: 1.00"));
  // The vision source takes part without a model and scores nothing.
  EXPECT_THAT(r.out, HasSubstr("vision score: 0.00"));
  // The report's text is written as it comes, with no line break of the command's own.
  EXPECT_THAT(r.out, ::testing::EndsWith("   final score: 1.00\n"));

  // The calibration name is checked once the catalog is open, before anything runs.
  r = run_search(with_db({"itinerary", "--unified", "--diagnostics", "--calibration", "bogus"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "lumatrove search: unknown calibration 'bogus'. Choose from: borda, rrf, zscore.\n");
}

TEST_F(SearchCommandTest, UnifiedSearchAppliesTheFiltersAndRefusesBadValues) {
  // A picture that has the word in its name and no text, so both hits in this test come from the
  // name alone and differ in type.
  const std::int64_t photo = add("/vol/default/trips/itinerary-map.png", "image/png", 10, kMarch1);
  (void)photo;
  struct Case {
    std::vector<std::string> args;
    std::string filters;
    std::vector<std::string> shown;
  };
  // Both files are modified at the very second of the last filter, and the upper bound is
  // exclusive, so nothing is left.
  const std::vector<Case> cases = {
      {{}, "", {"holiday-itinerary.pdf", "itinerary-map.png"}},
      {{"--file-type", "image"}, "Filters: Type: image\n\n", {"itinerary-map.png"}},
      // The command's documents include PDFs.
      {{"--file-type", "document"}, "Filters: Type: document\n\n", {"holiday-itinerary.pdf"}},
      {{"--modified-before", std::to_string(kMarch1)}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters);
    std::vector<std::string> args = {"itinerary", "--unified"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunOutput r = run_search(with_db(args));
    EXPECT_EQ(r.code, 0) << r.err;
    if (c.shown.empty()) {
      // The whole output is compared: when nothing is found, the unified search prints no filter
      // summary in front of the message.
      EXPECT_EQ(r.out, "No results found for: 'itinerary'\n");
      continue;
    }
    EXPECT_THAT(r.out, StartsWith(c.filters + std::to_string(c.shown.size()) +
                                  " result(s) for 'itinerary':\n\n1. "));
    for (const char* name : {"holiday-itinerary.pdf", "itinerary-map.png"}) {
      const bool wanted = std::find(c.shown.begin(), c.shown.end(), name) != c.shown.end();
      EXPECT_EQ(r.out.find(std::string(". ") + name + "\n") != std::string::npos, wanted) << name;
    }
  }
  // The unified mode refuses the same bad values with the same messages as the plain one, so the
  // two cannot drift apart unnoticed.
  const RunOutput bad = run_search(with_db({"itinerary", "--unified", "--file-type", "Image"}));
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, StartsWith("lumatrove search: invalid file-type 'Image'."));
  const RunOutput unknown = run_search(with_db({"itinerary", "--unified", "--repository", "99"}));
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "lumatrove search: no repository with id=99\n");
}

TEST_F(SearchCommandTest, OptionsOfTheOtherModeAreUsageErrors) {
  // These are errors in how options are combined, so they end with code 2 and the usage text,
  // where a bad value ends with code 1. The wrong calibration name is not mentioned, since the
  // option has no place in the plain mode to begin with.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--diagnostics"}, "--diagnostics needs --unified"},
      {{"--calibration", "bogus"}, "--calibration needs --unified"},
      {{"--no-ocr"}, "--no-ocr needs --unified"},
      {{"--no-vision"}, "--no-vision needs --unified"},
      {{"--unified", "--diagnostics", "--file-type", "image"},
       "--file-type cannot be combined with --diagnostics"},
      {{"--unified", "--diagnostics", "--collapse-duplicates"},
       "--collapse-duplicates cannot be combined with --diagnostics"},
  };
  for (const auto& [extra, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> args = {"forecast"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunOutput r = run_search(with_db(args));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("usage: lumatrove search "));
    EXPECT_THAT(r.err, ::testing::EndsWith("\nlumatrove search: error: " + message + "\n"));
  }
}

TEST_F(SearchCommandTest, CurrentCatalogIsNeverOpenedForWriting) {
  int writable_opens = 0;
  CatalogOpeners openers;
  // Counts the calls and then opens the catalog as usual, so the migration in the second half of
  // the test still works. The counter is captured by reference and has to outlive the registry
  // that holds this function.
  openers.writable = [&writable_opens](const std::filesystem::path& path) {
    ++writable_opens;
    return db::open_db(path);
  };
  CommandRegistry registry;
  registry.add(search_command(openers));
  // The limit is there to give the plain mode an argument of its own, so that one loop can run
  // both modes.
  for (const char* mode : {"--limit=50", "--unified"}) {
    SCOPED_TRACE(mode);
    const RunOutput r = run_cli(with_db({"search", "forecast", mode}), registry);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("weather-notes.txt"));
  }
  EXPECT_EQ(writable_opens, 0);

  // A catalog that needs a migration is opened for writing once and migrated.
  cat.conn().execute("DELETE FROM schema_version WHERE version = ?", {db::newest_schema_version()});
  // With the newest version row gone the catalog looks one migration behind. The commit lets the
  // command's own connection see that.
  cat.conn().commit();
  const RunOutput r = run_cli(with_db({"search", "forecast"}), registry);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(writable_opens, 1);
  // Read through the fixture's connection, which shows that the migration was stored in the file
  // and not just applied for that one search.
  EXPECT_EQ(db::get_schema_version(cat.conn()), db::newest_schema_version());
}

TEST_F(SearchCommandTest, ACatalogInAFolderThatCannotBeWrittenIsSearchedAsItIs) {
  // Two shapes of such a folder: the catalog alone, as its last writer left it, and the catalog
  // beside the companion files of a writer that still has it open.
  TempDir alone;
  // Moves everything still in the write-ahead log into the main file and empties the log. Without
  // this step the copy below, which takes the main file alone, could lack recent rows.
  cat.conn().execute("PRAGMA wal_checkpoint(TRUNCATE)");
  std::filesystem::copy_file(cat.db_path(), alone / "catalog.db");
  // The second case uses the fixture's own folder, where `cat` still has its connection open and
  // so keeps the companion files in place.
  const struct {
    const char* name;
    std::filesystem::path folder;
    std::string file;
  } cases[] = {
      {"the catalog alone", alone.path(), "catalog.db"},
      {"beside a writer's companions", cat.dir().path(), cat.db_path().filename().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before `view`, because locals are destroyed in reverse order and the mount has to
    // go before the folder it sits on.
    TempDir views;
    const lumatrove::testing::ReadOnlyMount view(c.folder, views / "ro");
    // Binding a folder read-only needs rights that not every test machine grants. The test is then
    // skipped with the reason and not counted as failed.
    if (!view.refused().empty()) {
      GTEST_SKIP() << "a read-only bind mount is not allowed here (" << view.refused() << ")";
    }
    const std::string db = (view.path() / c.file).string();
    for (const char* mode : {"--limit=50", "--unified"}) {
      SCOPED_TRACE(mode);
      const RunOutput r = run_search({"forecast", mode, "--db", db});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_THAT(r.out, HasSubstr("weather-notes.txt"));
    }
    // So do the pooled readers that rank a full-text page in parts.
    EXPECT_NO_THROW(db::open_reader(db).scalar("SELECT count(*) FROM files"));
  }
}

TEST_F(SearchCommandTest, RawBytesFromTheCatalogReachTheTerminalEscaped) {
  // The name carries an escape sequence that would change the terminal's colour and a byte that is
  // not valid UTF-8. The text carries a bell character, so the snippet is covered as well as the
  // name.
  const std::int64_t evil = add("/vol/default/x/red\x1b[31mname\xff.txt", "text/plain", 1, kMarch1);
  cat.add_fts(evil, "lantern \x07 bell");
  for (const char* mode : {"--limit=50", "--unified"}) {
    SCOPED_TRACE(mode);
    const RunOutput r = run_search(with_db({"lantern", mode}));
    EXPECT_EQ(r.code, 0) << r.err;
    // The two are treated differently: the control character becomes readable text, a backslash
    // and its code, while the invalid byte becomes the replacement character.
    EXPECT_THAT(r.out, HasSubstr("red\\x1b[31mname\ufffd.txt"));
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    EXPECT_EQ(r.out.find('\xff'), std::string::npos);
  }
}

TEST(SearchDateTest, AcceptsEpochSecondsAndCalendarDatesOnly) {
  // Blanks around the value are allowed. A calendar date must have all its digits and exist, and
  // stands for midnight UTC: 2024-02-29 gives 1709164800, which is 86,400 seconds before
  // `kMarch1`. The limit on large numbers keeps every accepted value printable as a date in the
  // filter summary.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2024-03-01", kMarch1},
      {"  1709251200\t", kMarch1},
      {"0", 0},
      {"2024-02-29", 1709164800},
      {"1970-01-01", 0},
      {"-5", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-3-1", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt},  // beyond any printable date
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_search_date(text), expected);
  }
}

TEST(SearchFormatTest, ResultBlocksShowOnlyTheLinesTheRowSupports) {
  struct Case {
    const char* label;
    db::FilteredFileRow row;
    std::optional<std::string> snippet;
    std::string expected;
  };
  // The rows below are copies of this one with a few fields changed, so each case shows the effect
  // of those fields. 1536 bytes is 1.5 times 1024 and prints as 1.5 KB.
  const db::FilteredFileRow base{.file_id = 1,
                                 .filename = "scan.pdf",
                                 .path = "/d/scan.pdf",
                                 .size_bytes = 1536,
                                 .mime_type = "application/pdf",
                                 .repository_id = 3,
                                 .repository_name = "Vol"};
  db::FilteredFileRow photo = base;
  photo.filename = "cat.jpg";
  photo.mime_type = "image/jpeg";
  // An empty drive name is treated like a missing one: both print "Unknown".
  photo.repository_name = "";
  db::FilteredFileRow untyped = base;
  untyped.repository_name.reset();  // its drive row is gone
  untyped.mime_type.reset();
  untyped.size_bytes = 0;
  untyped.duplicate_group_id = 7;
  db::FilteredFileRow placed = base;
  // The display name takes the place of the volume label, which is still set in this row, and the
  // location adds a line of its own.
  placed.repository_display_name = "Shelf disk";
  placed.repository_physical_location = "Study, top shelf";
  // The line about missing preview text appears for a type that can hold text, such as a PDF, and
  // not for a photo, where its absence is normal. An empty snippet counts as none. The double
  // stars that mark a match in the snippet are printed as square brackets.
  const std::vector<Case> cases = {
      {"pdf without snippet", base, std::nullopt,
       "  scan.pdf  (1.5 KB  application/pdf)\n  Repository: Vol\n  Path: /d/scan.pdf\n"
       "  No preview text available"},
      {"pdf with an empty snippet", base, "",
       "  scan.pdf  (1.5 KB  application/pdf)\n  Repository: Vol\n  Path: /d/scan.pdf\n"
       "  No preview text available"},
      {"photo without snippet", photo, std::nullopt,
       "  cat.jpg  (1.5 KB  image/jpeg)\n  Repository: Unknown\n  Path: /d/scan.pdf"},
      {"no drive row", untyped, "a **b** c",
       "  scan.pdf  (0 B  unknown)\n  Repository: Unknown\n  Path: /d/scan.pdf\n"
       "  [duplicate group 7]\n  Snippet: \"a [b] c\""},
      {"display name and location", placed, std::nullopt,
       "  scan.pdf  (1.5 KB  application/pdf)\n  Repository: Shelf disk\n"
       "  Location: Study, top shelf\n  Path: /d/scan.pdf\n  No preview text available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(format_search_result(c.row, c.snippet), c.expected);
  }
  // This decides whether the line about missing preview text is shown. JSON counts as text
  // although its type does not begin with "text/", and an unknown type does not.
  EXPECT_TRUE(detail::mime_has_extractable_text("application/json"));
  EXPECT_TRUE(detail::mime_has_extractable_text("text/markdown"));
  EXPECT_FALSE(detail::mime_has_extractable_text(""));
  EXPECT_FALSE(detail::mime_has_extractable_text("application/zip"));
}

TEST(SearchFormatTest, UnifiedBlockListsExplanationsAndSnippet) {
  search::SearchResult result;
  result.filename = "beach.jpg";
  result.path = "/p/beach.jpg";
  result.score = 0.876;
  // The number is the caller's second argument and not taken from the result. The score is rounded
  // to two places, 0.876 to 0.88, and without explanations the "matched" heading is left out as
  // well.
  EXPECT_EQ(format_unified_result(result, 3),
            "3. beach.jpg\n   score: 0.88\n   Path: /p/beach.jpg");
  // Two sources are set, but their names do not appear in the expected block: what is listed under
  // "matched" are the explanations, in the order given.
  result.matched_sources = {"filename", "gps"};
  result.explanations = {"one", "two"};
  result.snippet = "**sea**";
  EXPECT_EQ(format_unified_result(result, 1),
            "1. beach.jpg\n   score: 0.88\n   matched:\n   - one\n   - two\n"
            "   Path: /p/beach.jpg\n   Snippet: \"[sea]\"");
}

}  // namespace
}  // namespace lumatrove::cli
