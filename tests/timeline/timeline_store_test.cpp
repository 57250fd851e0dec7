// Tests of the stored timeline events: rebuilds (and failed ones), listings and their filters,
// summaries, member files, manual events, deletion and refreshed counts.
#include "lumatrove/timeline/timeline_store.h"

#include <gtest/gtest.h>

#include "tests/timeline/timeline_fixture.h"

namespace lumatrove::timeline {
namespace {

using testing::CatalogFixture;
using testing::dated_file;
using testing::noon;
using testing::raw_event;

// Exercises the timeline store against a real catalog: tests lay out dated files, put events in
// through a rebuild or by hand, then read them back through the store's own listing, summary and
// member functions. A rebuild runs either the default detection over the files or, through
// store(), a fixed list of events, so both take the same replacing path. Everything shares the one
// connection of the catalog, which is also used for direct SQL where a test needs a state or a row
// count the store's functions don't give.
class TimelineStore : public ::testing::Test {
 protected:
  // Three files in one folder; returns their ids.
  std::vector<std::int64_t> files(const std::string& folder, std::int64_t first_time) {
    std::vector<std::int64_t> ids;
    // The times lie an hour apart, so index order is also time order: from noon the three files
    // fall at 12:00, 13:00 and 14:00 of the same day.
    for (int i = 0; i < 3; ++i) {
      ids.push_back(dated_file(cat, "/vol/" + folder + "/" + std::to_string(i) + ".pdf",
                               first_time + i * 3600, "application/pdf"));
    }
    return ids;
  }
  // Stores `events` as the detected ones.
  std::int64_t store(std::vector<RawEvent> events) {
    // The lambda holds its own copy of the list and ignores the connection. As this is a full
    // rebuild, a second call replaces the detected events of the first.
    return rebuild_timeline(cat.conn(), [events](db::Connection&) { return events; });
  }
  // Titles keep the listing's order, so comparing them checks the sorting as well as the filter.
  std::vector<std::string> titles(const db::TimelineEventFilter& filter = {}) {
    std::vector<std::string> out;
    for (const auto& e : timeline_events(cat.conn(), filter)) out.push_back(e.title);
    return out;
  }

  CatalogFixture cat;
};

TEST_F(TimelineStore, RebuildReplacesDetectedEventsAndKeepsManualOnes) {
  files("trip", noon(2024, 6, 1));
  files("wedding", noon(2024, 8, 1));
  // Created before both rebuilds, so it has to survive each of them.
  const std::int64_t manual = create_timeline_event(cat.conn(), "Moving day");
  // The result counts detected events only: two folders give 2, although the manual event makes
  // three in the store.
  EXPECT_EQ(rebuild_timeline(cat.conn()), 2);
  const auto first = timeline_events(cat.conn(), {.is_auto = true});
  EXPECT_EQ(rebuild_timeline(cat.conn()), 2);
  const auto second = timeline_events(cat.conn(), {.is_auto = true});
  // The sizes are asserted, not just expected, because the loop below indexes both lists.
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second[i].title, first[i].title);
    EXPECT_EQ(second[i].file_count, 3);
    // A rebuild inserts new rows even when nothing changed, so an event id must not be kept across
    // rebuilds.
    EXPECT_NE(second[i].id, first[i].id);
    EXPECT_EQ(second[i].source, "folder_name");
    EXPECT_EQ(event_files(cat.conn(), second[i].id).size(), 3u);
  }
  // The manual event has no start date and therefore comes last, although it was created first.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Trip", "Wedding", "Moving day"}));
  EXPECT_TRUE(event_summary(cat.conn(), manual));
  // The old events' memberships went with them.
  EXPECT_EQ(cat.conn().scalar("SELECT COUNT(*) FROM timeline_event_files"), 6);
}

TEST_F(TimelineStore, FailedRebuildKeepsThePreviousEvents) {
  const auto ids = files("trip", noon(2024, 6, 1));
  ASSERT_EQ(rebuild_timeline(cat.conn()), 1);
  const auto before = timeline_events(cat.conn());
  ASSERT_EQ(before.size(), 1u);

  // Detection fails: nothing was deleted yet.
  EXPECT_THROW(rebuild_timeline(cat.conn(),
                                [](db::Connection&) -> std::vector<RawEvent> {
                                  // The lambda spells out its return type because a body that only
                                  // throws would be deduced as void.
                                  throw RuntimeError("detection failed");
                                }),
               RuntimeError);
  // An insertion fails half-way (a member file that does not exist): all of it rolls back.
  EXPECT_THROW(store({raw_event("Good", "2024-01-01", "exif_date", "high", ids),
                      raw_event("Bad", "2024-01-02", "exif_date", "high", {ids[0], 999999})}),
               db::SqliteError);
  // A transaction left open here would take in whatever the connection writes next.
  EXPECT_FALSE(cat.conn().in_transaction());
  const auto after = timeline_events(cat.conn());
  ASSERT_EQ(after.size(), 1u);
  // The same id shows that the old row itself survived, not a copy made again after the failure.
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(event_files(cat.conn(), after[0].id).size(), 3u);
}

TEST_F(TimelineStore, ListingFiltersOrdersAndPages) {
  const auto a = files("a", noon(2024, 1, 1));
  // The events go in with the latest date first and the undated one at the front, so insertion
  // order can't pass for date order. Their file counts are 3, 3, 2 and 1.
  store({
      raw_event("Undated", std::nullopt, "folder_name", "low", a),
      raw_event("Gps", "2024-03-01", "gps_cluster", "high", a),
      raw_event("Merged", "2024-02-01", "exif_date,gps_cluster", "medium", {a[0], a[1]}),
      raw_event("Dates", "2024-01-01", "exif_date", "medium", {a[0]}),
  });
  create_timeline_event(cat.conn(), "Hand-made", {.start_date = "2023-12-31"});

  // Start dates ascend across manual and detected events alike, and the event without a date
  // closes the list.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Hand-made", "Dates", "Merged", "Gps", "Undated"}));
  struct Case {
    const char* name;
    db::TimelineEventFilter filter;
    std::vector<std::string> expected;
  };
  // A source filter matches part of the stored text, so "gps" also finds "exif_date,gps_cluster".
  // As a wildcard, "x_f" would match the "xif" in "exif_date". The minimum file count is
  // inclusive: Merged passes with exactly 2. The page skips Hand-made and takes the next two.
  const std::vector<Case> cases = {
      {"gps source", {.source = "gps"}, {"Merged", "Gps"}},
      // "_" and "%" are letters of the token, not wildcards.
      {"underscore", {.source = "x_f"}, {}},
      {"percent", {.source = "%"}, {}},
      {"literal underscore", {.source = "s_c"}, {"Merged", "Gps"}},
      {"confidence", {.confidence = "medium"}, {"Dates", "Merged"}},
      {"manual", {.is_auto = false}, {"Hand-made"}},
      {"min files", {.min_files = 2}, {"Merged", "Gps", "Undated"}},
      {"paged", {.limit = 2, .offset = 1}, {"Dates", "Merged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titles(c.filter), c.expected);
  }
  EXPECT_EQ(count_timeline_events(cat.conn()), 5);
  // The matching count ignores the page size: two events are medium although the limit is 1.
  EXPECT_EQ(count_matching_timeline_events(cat.conn(), {.confidence = "medium", .limit = 1}), 2);

  const auto merged = timeline_events(cat.conn(), {.source = "exif"});
  ASSERT_EQ(merged.size(), 2u);
  // Merged is second because its date follows that of Dates; its stored source is split at the
  // comma.
  EXPECT_EQ(merged[1].source_list(), (std::vector<std::string>{"exif_date", "gps_cluster"}));
}

TEST_F(TimelineStore, ManualEventsAreHighConfidenceWithoutFiles) {
  const std::int64_t id = create_timeline_event(
      cat.conn(), "Graduation",
      {.start_date = "2024-06-01", .description = "Big day", .repository_id = cat.default_drive()});
  const auto summary = event_summary(cat.conn(), id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->event.source, "manual");
  EXPECT_EQ(summary->event.source_list(), std::vector<std::string>{"manual"});
  EXPECT_EQ(summary->event.confidence, "high");
  EXPECT_EQ(summary->confidence_label, "High confidence");
  EXPECT_EQ(summary->event.is_auto, 0);
  EXPECT_EQ(summary->event.file_count, 0);
  // The end date stays empty and is not filled in from the start date.
  EXPECT_FALSE(summary->event.end_date);
  EXPECT_EQ(summary->event.created_at, summary->event.updated_at);
  EXPECT_TRUE(event_files(cat.conn(), id).empty());

  const Json json = event_json(*summary);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Comparing a vector fixes the order of the keys as well as their names, so a reordered or added
  // field fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "start_date", "end_date", "source",
                                            "file_count", "confidence", "repository_id",
                                            "description", "created_at", "updated_at", "is_auto",
                                            "extra_json", "source_list", "confidence_label"}));
  EXPECT_TRUE(json["extra_json"].is_null());
  // An unknown id gives an empty result, not an exception.
  EXPECT_FALSE(event_summary(cat.conn(), id + 100));
}

TEST_F(TimelineStore, ConfidenceLabels) {
  EXPECT_EQ(confidence_label("high"), "High confidence");
  EXPECT_EQ(confidence_label("medium"), "Medium confidence");
  EXPECT_EQ(confidence_label("low"), "Low confidence \u2014 broad grouping");
  // The match is case-sensitive, and a value outside the three known ones still gets a label.
  EXPECT_EQ(confidence_label("HIGH"), "Unknown");
}

TEST_F(TimelineStore, MemberFilesSkipRemovedOnesAndRefreshedCountsStillCountThem) {
  const auto ids = files("a", noon(2024, 1, 1));
  const auto undated = dated_file(cat, "/vol/a/x.pdf", std::nullopt, "application/pdf");
  // The members are given out of time order, so the listing below has to sort them itself.
  store({raw_event("A", "2024-01-01", "folder_name", "medium", {undated, ids[2], ids[0], ids[1]})});
  const std::int64_t id = timeline_events(cat.conn())[0].id;
  // Only the first file gets a metadata row; the others must still be listed, with an empty
  // thumbnail.
  cat.conn().execute("INSERT INTO file_metadata (file_id, thumbnail_path) VALUES (?, ?)",
                     {ids[0], "/thumbs/1.jpg"});
  cat.conn().commit();

  auto listed = event_files(cat.conn(), id);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].id, ids[0]);  // by modification time, undated last
  EXPECT_EQ(listed[3].id, undated);
  EXPECT_EQ(listed[0].thumbnail_path, "/thumbs/1.jpg");
  EXPECT_FALSE(listed[1].thumbnail_path);
  EXPECT_EQ(listed[0].membership_source, "folder_name");
  // The full order is ids[0], ids[1], ids[2], undated, so a limit of 2 from offset 1 gives ids[1]
  // and ids[2].
  EXPECT_EQ(event_files(cat.conn(), id, 2, 1).size(), 2u);
  EXPECT_EQ(event_files(cat.conn(), id, 2, 1)[0].id, ids[1]);

  cat.conn().execute("UPDATE files SET status = 'removed' WHERE id IN (?, ?)", {ids[0], ids[1]});
  // A wrong count is planted so that the refresh has to write a new one to pass.
  cat.conn().execute("UPDATE timeline_events SET file_count = 99 WHERE id = ?", {id});
  cat.conn().commit();
  EXPECT_EQ(event_files(cat.conn(), id).size(), 2u);
  update_timeline_event_file_count(cat.conn(), id);
  // The count takes in all four memberships whatever the file's status, so it can exceed the two
  // files now listed.
  EXPECT_EQ(event_summary(cat.conn(), id)->event.file_count, 4);
  EXPECT_TRUE(event_files(cat.conn(), id + 100).empty());
}

TEST_F(TimelineStore, DeleteRemovesTheEventAndItsMembershipsOnce) {
  const auto ids = files("a", noon(2024, 1, 1));
  store({raw_event("A", "2024-01-01", "folder_name", "medium", ids)});
  const std::int64_t manual = create_timeline_event(cat.conn(), "Mine");
  const std::int64_t id = timeline_events(cat.conn(), {.is_auto = true})[0].id;
  EXPECT_TRUE(delete_timeline_event(cat.conn(), id));
  // The result tells whether a row was deleted, so repeating the call gives false without
  // throwing.
  EXPECT_FALSE(delete_timeline_event(cat.conn(), id));
  EXPECT_EQ(cat.conn().scalar("SELECT COUNT(*) FROM timeline_event_files"), 0);
  EXPECT_TRUE(delete_timeline_event(cat.conn(), manual));
  EXPECT_EQ(count_timeline_events(cat.conn()), 0);
}

}  // namespace
}  // namespace lumatrove::timeline
