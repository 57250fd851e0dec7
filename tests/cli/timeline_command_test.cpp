// Tests of `lumatrove timeline`: the table and its remainder line, one event's detail, rebuild,
// the exports, and the two errors.
#include "lumatrove/cli/timeline_command.h"

#include <fstream>

#include <gtest/gtest.h>

#include "lumatrove/timeline/timeline_store.h"
#include "lumatrove/util/json.h"
#include "tests/support/cli_run.h"
#include "tests/timeline/timeline_fixture.h"

namespace lumatrove::cli {
namespace {

using testing::CatalogFixture;
using testing::raw_event;
using testing::run_cli;
using testing::RunOutput;

// GoogleTest builds a new fixture object for each test, so each starts with its own catalog and
// event ids can be written as literals such as 1. Events are stored through the fixture's
// connection, while the command is pointed at the same database by its path.
class TimelineCommand : public ::testing::Test {
 protected:
  // Takes the arguments by value so the common prefix can be inserted in front. An empty list
  // becomes a bare timeline --db PATH, which exercises the behaviour without a subcommand.
  RunOutput run(std::vector<std::string> args) {
    args.insert(args.begin(), {"timeline", "--db", cat.db_path().string()});
    return run_cli(args);
  }
  // Goes through the real rebuild with a detector that ignores the connection and returns the
  // given events. Like a rebuild, it replaces detected events stored earlier, so a test passes
  // everything it needs in one call.
  void store(std::vector<timeline::RawEvent> events) {
    timeline::rebuild_timeline(cat.conn(), [events](db::Connection&) { return events; });
  }
  // `n` stored events, the first `high` of them of high confidence, the rest low.
  void many(int n, int high) {
    std::vector<timeline::RawEvent> events;
    // many(60, 52), for example, stores E0 to E51 as high and E52 to E59 as low.
    for (int i = 0; i < n; ++i) {
      events.push_back(
          raw_event("E" + std::to_string(i), "2024-01-01", "exif_date", i < high ? "high" : "low"));
    }
    store(events);
  }
  static std::string last_line(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    // When no newline is left, rfind returns npos and adding 1 wraps to 0, so a single line comes
    // back whole. For "a\nb\n\n" the trimmed text is "a\nb" and the result is "b".
    return trimmed.substr(trimmed.rfind('\n') + 1);
  }

  CatalogFixture cat;
};

TEST_F(TimelineCommand, EmptyCatalogPrintsTheRebuildHint) {
  const RunOutput r = run({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "No timeline events found.  Run 'lumatrove timeline rebuild' to detect events.\n");
}

TEST_F(TimelineCommand, AConfidenceWithNoEventsDoesNotSuggestARebuild) {
  // Three low events and no high one: the filter matches nothing although the catalog is not
  // empty, so the message counts the 3 others instead of proposing a rebuild.
  many(3, 0);
  const RunOutput r = run({"list", "--confidence", "high"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "No high-confidence timeline events; 3 event(s) of other confidences.  Run "
            "'lumatrove timeline list' to see them.\n");
}

TEST_F(TimelineCommand, ListPrintsTheTableInItsColumns) {
  // The four events cover the forms of the date column: a real range, an end that adds nothing to
  // the start, no end at all, and no date, which prints a dash.
  timeline::RawEvent trip = raw_event("Trip", "2024-06-01", "folder_name", "medium", {});
  trip.end_date = "2024-06-03";
  timeline::RawEvent same = raw_event("Same day", "2024-07-01", "exif_date", "high", {});
  timeline::RawEvent open = raw_event("Open", "2024-08-01", "gps_cluster", "low", {});
  open.end_date.reset();
  // The confidence "weird" is none of the three known levels and must print as a question mark
  // rather than fail the listing.
  store({trip, same, open, raw_event("Odd", std::nullopt, "collection", "weird", {})});
  const RunOutput r = run({"list"});
  EXPECT_EQ(r.code, 0);
  // Compared as one string, so column widths, the 72-dash rule and the closing blank line are all
  // pinned. Ids follow the order in which the events were stored.
  const std::string expected =
      "Timeline \u2014 4 event(s)\n"
      "\n"
      "     ID  CONF  DATE RANGE                 FILES  TITLE\n"
      "  " +
      std::string(72, '-') +
      "\n"
      "      1   \u25d1    2024-06-01 \u2192 2024-06-03        0  Trip\n"
      "      2   \u25cf    2024-07-01                     0  Same day\n"
      "      3   \u25cb    2024-08-01                     0  Open\n"
      "      4   ?    \u2014                              0  Odd\n"
      "\n";
  EXPECT_EQ(r.out, expected);
}

TEST_F(TimelineCommand, RemainderCountsTheEventsTheListingCouldShow) {
  // Without --limit the listing stops at 50, which leaves 60 - 50 = 10 unshown.
  many(60, 52);
  RunOutput r = run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("Timeline \u2014 60 event(s)\n")) << r.out;
  EXPECT_EQ(last_line(r.out), "  \u2026 10 more event(s) not shown (use --limit to increase).");

  // Under a filter the remainder is the filtered events beyond the limit: 52 - 50.
  r = run({"list", "--confidence", "high"});
  // The heading keeps the catalog total of 60 even under a filter; only the remainder follows the
  // filter.
  EXPECT_TRUE(r.out.starts_with("Timeline \u2014 60 event(s)  (filtered: high confidence)\n"))
      << r.out;
  EXPECT_EQ(last_line(r.out), "  \u2026 2 more event(s) not shown (use --limit to increase).");

  // There are 60 - 52 = 8 low events, so a limit of 8 fits exactly and no remainder line may
  // appear. The option is shortened on purpose, so this also covers prefix matching.
  r = run({"list", "--confidence", "low", "--lim", "8"});
  EXPECT_EQ(r.out.find("more event(s)"), std::string::npos) << r.out;
}

TEST_F(TimelineCommand, ShowPrintsTheDetailAndASampleOfFiles) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) {
    testing::FileSpec spec;
    spec.path = "/vol/a/photo" + std::to_string(i) + ".jpg";
    // 1536 bytes is 1.5 times 1024, shown as 1.5 KB.
    spec.size_bytes = 1536;
    ids.push_back(cat.add_file(spec));
    // Times are set one minute apart from noon, which gives the samples distinct times of 12:00,
    // 12:01 and 12:02.
    cat.conn().execute("UPDATE files SET modified_at = ? WHERE id = ?",
                       {testing::noon(2024, 6, 1) + i * 60, ids.back()});
  }
  cat.conn().commit();
  timeline::RawEvent e = raw_event("Trip", "2024-06-01", "exif_date,folder_name", "high", ids);
  store({e});
  // The stored count is set to 1234 while only ten files are linked, so the output shows that both
  // totals come from this column. The Files line groups thousands, as in 1,234, and the sample
  // heading does not.
  cat.conn().execute(
      "UPDATE timeline_events SET file_count = 1234, repository_id = ?, "
      "description = 'Summer', created_at = '2024-07-01T10:00:00Z'",
      {cat.default_drive()});
  // The command reads the database through its path, so changes made on this connection must be
  // committed before it runs.
  cat.conn().commit();

  const RunOutput r = run({"show", "1", "--files", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string rule;
  // The rule character takes several bytes in UTF-8, so the string constructor that repeats a
  // single char cannot build it.
  for (int i = 0; i < 60; ++i) rule += "\u2500";
  const std::string drive = std::to_string(cat.default_drive());
  const std::string expected =
      "\n"
      "  Event #1:  Trip\n"
      "  " +
      rule +
      "\n"
      "  Date range  : 2024-06-01\n"
      "  Files       : 1,234\n"
      "  Confidence  : \u25cf High confidence\n"
      "  Sources     : exif_date, folder_name\n"
      "  Type        : auto-detected\n"
      "  Description : Summer\n"
      "  Repository  : " +
      drive +
      "\n"
      "  Created     : 2024-07-01T10:00:00Z\n"
      "\n"
      "  Sample files (3 of 1234):\n"
      "    photo0.jpg                                  1.5 KB  2024-06-01 12:00 UTC  "
      "/vol/a/photo0.jpg\n"
      "    photo1.jpg                                  1.5 KB  2024-06-01 12:01 UTC  "
      "/vol/a/photo1.jpg\n"
      "    photo2.jpg                                  1.5 KB  2024-06-01 12:02 UTC  "
      "/vol/a/photo2.jpg\n"
      "\n";
  EXPECT_EQ(r.out, expected);
}

// No event is stored, so id 7 is absent for both show and export. The failed export must leave
// standard output empty, so that redirected output holds no partial document.
TEST_F(TimelineCommand, AbsentEventsAndUnopenableCatalogsAreErrors) {
  RunOutput r = run({"show", "7"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "No timeline event with ID 7.\n");
  r = run({"export", "7", "--format", "json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "No timeline event with ID 7.\n");
  EXPECT_EQ(r.out, "");

  const auto junk = cat.dir().path() / "junk.db";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command opens it.
  std::ofstream(junk) << std::string(4096, 'x');
  // Calls run_cli directly because run() would put the fixture's own --db in front.
  r = run_cli({"timeline", "--db", junk.string(), "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error opening database: ")) << r.err;
}

TEST_F(TimelineCommand, ExportWritesCsvOrJson) {
  testing::FileSpec spec;
  // The comma in the name forces CSV quoting of both the filename and the path field.
  spec.path = "/vol/a/one, two.jpg";
  spec.size_bytes = 10;
  const std::int64_t a = cat.add_file(spec);
  const std::int64_t b = testing::dated_file(cat, "/vol/a/b.txt", std::nullopt, "text/plain");
  store({raw_event("Trip", "2024-06-01", "folder_name", "medium", {a, b})});

  RunOutput r = run({"export", "1"});
  EXPECT_EQ(r.code, 0);
  // Absent values become empty fields: the first row has no MIME type between its two commas, and
  // the second ends in a comma because it has no modification time.
  EXPECT_EQ(r.out, "id,filename,path,mime_type,size_bytes,modified_at\n" + std::to_string(a) +
                       ",\"one, two.jpg\",\"/vol/a/one, two.jpg\",,10,1700000000\n" +
                       std::to_string(b) + ",b.txt,/vol/a/b.txt,text/plain,100,\n");

  r = run({"export", "1", "--format", "json"});
  EXPECT_EQ(r.code, 0);
  // The raw prefix pins the two-space indentation and the event's id as first key, which parsing
  // would hide. The remaining checks use the parsed document and do not depend on layout.
  EXPECT_TRUE(r.out.starts_with("{\n  \"event\": {\n    \"id\": 1,")) << r.out;
  const Json doc = util::parse_json(r.out);
  EXPECT_EQ(doc["event"]["confidence_label"], "Medium confidence");
  EXPECT_EQ(doc["event"]["source_list"], Json::array({"folder_name"}));
  ASSERT_EQ(doc["files"].size(), 2u);
  EXPECT_EQ(doc["files"][1]["membership_source"], "folder_name");
}

TEST_F(TimelineCommand, RebuildReplacesDetectedEventsAndKeepsManualOnes) {
  // Three files in one folder with one date are what the real detectors turn into the single event
  // Trip.
  for (int i = 0; i < 3; ++i) {
    testing::dated_file(cat, "/vol/trip/" + std::to_string(i) + ".pdf", testing::noon(2024, 6, 1),
                        "application/pdf");
  }
  // Stale counts as a detected event because it was stored through a rebuild, so the next rebuild
  // must drop it. Mine is created directly and must survive.
  store({raw_event("Stale", "2020-01-01", "exif_date", "low", {})});
  timeline::create_timeline_event(cat.conn(), "Mine");
  const RunOutput r = run({"rebuild"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Rebuilding timeline events\u2026\nDone \u2014 1 event(s) detected.\n");
  std::vector<std::string> titles;
  for (const auto& e : timeline::timeline_events(cat.conn())) titles.push_back(e.title);
  // The order is checked as well: the dated event precedes the manual one, which was given only a
  // title.
  EXPECT_EQ(titles, (std::vector<std::string>{"Trip", "Mine"}));
}

}  // namespace
}  // namespace lumatrove::cli
