// Events cut from a small catalog: the time runs, their places, people, collections and
// duplicate groups, the titles and grades they give, the ids, the related events, the name
// lookup of the event: term and the month grouping; and the stamp that tells whether they are
// still current: every change to what a reconstruction reads moves it, whoever writes, and no
// other change does.
#include "lumatrove/events/reconstruction.h"

#include <gtest/gtest.h>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/event_queries.h"
#include "lumatrove/people/face_store.h"
#include "lumatrove/util/json.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::events {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kJune2026 = 1780272000;  // 2026-06-01T00:00:00Z
constexpr std::int64_t kJune2025 = 1748736000;  // 2025-06-01T00:00:00Z

// A catalog with helpers that place files in time and give them places, collections and faces. The
// collection and face stores are opened on first use, so a test that needs neither reconstructs
// from the catalog alone.
class Reconstruction : public ::testing::Test {
 protected:
  // The time goes on the file row and the place text into its metadata row; without a place no
  // metadata is added here, so a later set_place_record may find nothing to update.
  std::int64_t file(std::int64_t when, const std::string& mime = "image/jpeg",
                    const std::optional<std::string>& place = std::nullopt) {
    testing::FileSpec spec;
    spec.modified_at = when;
    spec.mime_type = mime;
    const std::int64_t id = catalog.add_file(spec);
    if (place) catalog.add_meta(id, {{"gps_location", *place}});
    return id;
  }
  // `count` files `step` seconds apart from `start`.
  std::vector<std::int64_t> run(std::int64_t start, int count, std::int64_t step = kDay,
                                const std::optional<std::string>& place = std::nullopt) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) ids.push_back(file(start + i * step, "image/jpeg", place));
    return ids;
  }
  // This is an UPDATE, so the file must already have a metadata row: create it with a place text
  // first, or the call silently changes nothing.
  void set_place_record(std::int64_t id, const std::string& locality) {
    catalog.conn().execute("UPDATE file_metadata SET location_place = ? WHERE file_id = ?",
                           {Json{{"locality", locality}}.dump(), id});
    catalog.conn().commit();
  }
  // Opens the collection database on the first call and returns the same store afterwards. Calling
  // it also makes reconstruct pass the store on, which is how a test switches collections in.
  collections::CollectionStore& store() {
    if (!store_) {
      store_.emplace(collections::open_collections_db(catalog.dir() / "collections.db", "cat"));
    }
    return *store_;
  }
  std::int64_t static_collection(const std::string& name, const std::vector<std::int64_t>& ids) {
    collections::NewCollection spec;
    spec.name = name;
    spec.kind = collections::kKindStatic;
    spec.file_ids = ids;
    return collections::create_collection(store(), spec);
  }
  // A store no helper has opened is passed as a null pointer, meaning that source is absent. The
  // pointers refer to the fixture's own members and are taken anew on each call, so a store opened
  // between two calls takes part in the second.
  Events reconstruct(const ReconstructOptions& options = {}) {
    return reconstruct_events(
        {&catalog.conn(), faces_ ? &*faces_ : nullptr, store_ ? &*store_ : nullptr}, options);
  }
  // As with store(), the first call creates the database and makes people available to
  // reconstruct.
  db::Connection& faces() {
    if (!faces_) faces_.emplace(people::open_faces_db(catalog.dir() / "faces.db"));
    return *faces_;
  }
  // Adds one detected face, not one person per file: calling it twice with the same arguments
  // records two faces in that file.
  void face(std::int64_t cluster, std::int64_t file_id) {
    people::NewFaceInstance f;
    f.cluster_id = cluster;
    f.file_id = file_id;
    people::add_face_instance(faces(), f);
  }

  // Declared before the stores so that it is destroyed after them; their database files lie in its
  // directory.
  testing::CatalogFixture catalog;
  std::optional<collections::CollectionStore> store_;
  std::optional<db::Connection> faces_;
};

TEST_F(Reconstruction, RunsAreCutWhereNeighboursLieMoreThanTwoDaysApart) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> event_sizes;
  };
  // Two days are 172800 seconds. In the second case the last gap is 345601 - 172800 = 172801, so
  // the run splits into two files and one file, and neither part reaches the three files an event
  // needs.
  const Case cases[] = {
      {"gaps of exactly two days keep one run", {0, 172800, 345600}, {3}},
      {"one gap a second longer splits below three files", {0, 172800, 345601}, {}},
      {"two files make no event", {0, 60}, {}},
      {"two runs, newest first", {0, 60, 120, 1000000, 1000060, 1000120, 1000180}, {4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new catalog for each case, since files left from the previous one would join or lengthen
    // the runs.
    testing::CatalogFixture fresh;
    for (const std::int64_t offset : c.offsets) {
      testing::FileSpec spec;
      spec.modified_at = kJune2026 + offset;
      fresh.add_file(spec);
    }
    // Collections and faces are left out, so the sizes depend on the file times alone.
    const Events events = reconstruct_events({&fresh.conn()});
    std::vector<std::int64_t> sizes;
    for (const EventRecord& ev : events) {
      sizes.push_back(ev.file_count);
      // Each event shows its own representative's path.
      ASSERT_TRUE(ev.representative_file_id);
      EXPECT_EQ(ev.representative_file_path,
                fresh.conn()
                    .scalar("SELECT path FROM files WHERE id = ?", {*ev.representative_file_id})
                    .get<std::string>());
    }
    EXPECT_EQ(sizes, c.event_sizes);
  }
}

TEST_F(Reconstruction, APlaceRunIsTitledByPlaceAndYearAndGradedStrong) {
  // The run starts at 01:00 UTC and its files lie a day apart. The span is 48 hours but touches
  // three calendar days, hence a duration of 3. Two signals over a span of two days grade as
  // strong.
  const auto ids = run(kJune2026 + 3600, 3, kDay, "Paris Ile-de-France FR");
  file(kJune2026 - 30 * kDay, "image/jpeg");  // alone: no event
  const Events events = reconstruct();
  ASSERT_EQ(events.size(), 1u);
  const EventRecord& ev = events[0];
  EXPECT_EQ(ev.title, "Paris 2026");
  EXPECT_EQ(ev.signals, (std::vector<std::string>{"time", "gps"}));
  EXPECT_EQ(ev.confidence, "strong");
  EXPECT_EQ(ev.start_date, "2026-06-01");
  EXPECT_EQ(ev.end_date, "2026-06-03");
  EXPECT_EQ(ev.duration_days, 3);
  EXPECT_EQ(ev.year, 2026);
  EXPECT_EQ(ev.image_count, 3);
  EXPECT_EQ(ev.file_ids, ids);
  EXPECT_EQ(ev.representative_file_id, ids[0]);
  // The id is built from the start time and the first file's id, with no position in the list, so
  // it does not shift when other events appear.
  EXPECT_EQ(ev.event_id, "evt_" + std::to_string(kJune2026 + 3600) + "_" + std::to_string(ids[0]));
  const Json summary = ev.summary_json();
  EXPECT_FALSE(summary.contains("file_ids"));
  EXPECT_EQ(summary["locations"], Json::parse(R"([{"label": "Paris", "count": 3}])"));
  // The order of the keys is part of the output: title comes first and event_id last.
  EXPECT_EQ(summary.begin().key(), "title");
  EXPECT_EQ((--summary.end()).key(), "event_id");
}

TEST_F(Reconstruction, PlaceRecordsKeepTownsOfSeveralWordsApart) {
  // The shared place text would give the same first word, "San", for the whole run. The records
  // set below must win over it, or San Francisco and San Diego would merge under one label.
  const auto ids = run(kJune2026, 4, kDay, "San Whatever US");
  set_place_record(ids[0], "San Francisco");
  set_place_record(ids[1], "San Francisco");
  set_place_record(ids[2], "San Diego");
  // Without a record the first word of the place text stands in.
  catalog.add_meta(ids[3], {{"gps_location", "New York NY US"}});
  const Events events = reconstruct();
  ASSERT_EQ(events.size(), 1u);
  // Labels are ranked by count. "New" and "San Diego" tie at one file, and "New" comes first
  // although its file is the later one, so ties do not follow file order.
  EXPECT_EQ(events[0].summary_json()["locations"],
            Json::parse(R"([{"label": "San Francisco", "count": 2},
                            {"label": "New", "count": 1}, {"label": "San Diego", "count": 1}])"));
  EXPECT_EQ(events[0].title, "San Francisco 2026");
}

TEST_F(Reconstruction, ABareTimeRunIsTitledByMonthAndGradedBySpan) {
  // Three files have two gaps: 2 x 0.5 gives a span of 1 day here, and 2 x 1.5 gives 3 days in the
  // next run. Both gaps stay under the two-day cut, so each run remains one event, and the longer
  // span costs the second one its grade.
  run(kJune2025, 3, kDay / 2);           // 1 day: probable
  run(kJune2026, 3, kDay + kDay / 2);    // 3 days: weak
  const Events events = reconstruct();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].title, "June 2026");
  EXPECT_EQ(events[0].confidence, "weak");
  EXPECT_EQ(events[1].title, "June 2025");
  EXPECT_EQ(events[1].confidence, "probable");
  EXPECT_EQ(events[1].signals, (std::vector<std::string>{"time"}));
}

TEST_F(Reconstruction, TheVisualSignalNeedsAThirdOfTheFilesInSharedGroups) {
  const auto two = run(kJune2025, 6, 3600);
  catalog.add_group("aa", {two[0], two[1]});  // 2 of 6: a third, below 0.34
  // Three of six files is 0.5, well above the limit, while the first run's 2 / 6 = 0.333 falls
  // just short of it.
  const auto three = run(kJune2026, 6, 3600);
  catalog.add_group("bb", {three[0], three[1], three[2]});
  const Events events = reconstruct();
  ASSERT_EQ(events.size(), 2u);
  // Events come newest first, so index 1 is the 2025 run with too few grouped files and index 0
  // the 2026 run.
  EXPECT_EQ(events[1].signals, (std::vector<std::string>{"time"}));
  EXPECT_EQ(events[0].signals, (std::vector<std::string>{"time", "visual"}));
}

TEST_F(Reconstruction, AStaticCollectionHoldingMostFilesNamesTheEvent) {
  const auto ids = run(kJune2026, 3, kDay, "Paris FR");
  // The id 999999 belongs to no file of the event, so it must not raise the shared count above 2.
  static_collection("Horse Show", {ids[0], ids[1], 999999});
  // One file of three is too small a share to name the event, yet the collection is still listed
  // with it, which makes two entries below.
  static_collection("Other", {ids[2]});
  // This one is defined by a query and holds no listed files. It must not appear among the event's
  // collections, though its query matches the place.
  collections::NewCollection dynamic;
  dynamic.name = "Everything";
  dynamic.query = "paris";
  collections::create_collection(store(), dynamic);
  const Events events = reconstruct();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Horse Show");
  EXPECT_EQ(events[0].signals, (std::vector<std::string>{"time", "gps", "collection"}));
  ASSERT_EQ(events[0].collections.size(), 2u);
  EXPECT_EQ(events[0].collections[0].name, "Horse Show");
  EXPECT_EQ(events[0].collections[0].shared, 2);
  EXPECT_NEAR(events[0].collections[0].overlap, 2.0 / 3.0, 1e-9);
  // Time, place and collection are three signals, and a span of two days is short enough for the
  // top grade.
  EXPECT_EQ(events[0].confidence, "certain");
}

TEST_F(Reconstruction, PeopleComeFromTheFaceStoreAndAFailingStoreOnlyLosesThem) {
  const auto ids = run(kJune2026, 3, kDay / 2, "Rome IT");
  const std::int64_t ann = people::create_cluster(faces(), std::string("Ann"));
  // A cluster without a name still counts as a person; its display name is made up with the prefix
  // "Unknown #" while its name stays empty.
  const std::int64_t unknown = people::create_cluster(faces());
  face(ann, ids[0]);
  face(ann, ids[1]);
  // A second face of the same cluster in the same file. People are counted by files, so Ann ends
  // with 2 and not 3.
  face(ann, ids[1]);
  face(unknown, ids[2]);
  Events events = reconstruct();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].signals, (std::vector<std::string>{"time", "gps", "people"}));
  // Half-day steps give a span of one day, and the third signal lifts the grade to certain.
  EXPECT_EQ(events[0].confidence, "certain");
  ASSERT_EQ(events[0].people.size(), 2u);
  EXPECT_EQ(events[0].people[0].display_name, "Ann");
  EXPECT_EQ(events[0].people[0].count, 2);
  EXPECT_EQ(events[0].people[1].name, std::nullopt);
  EXPECT_EQ(events[0].people[1].display_name.rfind("Unknown #", 0), 0u);

  // Makes the next read of the faces fail while the connection stays open. The event must survive
  // with its place and time, losing just its people and that signal.
  faces().execute("DROP TABLE face_instances");
  events = reconstruct();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].people.empty());
  EXPECT_EQ(events[0].signals, (std::vector<std::string>{"time", "gps"}));
}

TEST_F(Reconstruction, IdsStayWhenAnOlderFileIsAdded) {
  run(kJune2025, 3);
  run(kJune2026, 3);
  std::vector<std::string> before;
  for (const EventRecord& ev : reconstruct()) before.push_back(ev.event_id);
  // The new run lies well before both others, so it forms a third event instead of joining one of
  // them.
  run(kJune2025 - 100 * kDay, 3);  // an older event
  std::vector<std::string> after;
  for (const EventRecord& ev : reconstruct()) after.push_back(ev.event_id);
  ASSERT_EQ(after.size(), 3u);
  // Being the oldest, the added event comes last, so the first two ids must equal the earlier list
  // in the same order.
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2), before);
}

TEST_F(Reconstruction, OverTheScanLimitTheNewestFilesTakePart) {
  run(kJune2025, 3);
  const auto newest = run(kJune2026, 3);
  ReconstructOptions options;
  // Four files leave the three of 2026 and one of 2025. The single older file is below the minimum
  // of three, so that event disappears instead of being shown cut down.
  options.scan_limit = 4;
  const Events events = reconstruct(options);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].file_ids, newest);
}

// The newest dated files as one ordered statement gives them: by effective time (the scan's
// start without a modified time), then id, newest `limit` kept, removed files left out.
TEST_F(Reconstruction, DatedFilesFollowTheStatementOrderWhateverTheRowOrder) {
  // The reference result: one SQL statement that sorts and limits, against which the faster reader
  // is compared at several limits.
  const auto expected = [&](std::int64_t limit) {
    std::vector<std::int64_t> ids;
    for (const Row& row : catalog.conn().query(
             "SELECT f.id AS id FROM files f LEFT JOIN scans s ON s.id = f.scan_id"
             " WHERE f.status != 'removed' AND COALESCE(f.modified_at, s.started_at) IS NOT NULL"
             " ORDER BY COALESCE(f.modified_at, s.started_at) DESC, f.id DESC LIMIT ?",
             {limit})) {
      // The statement returns the newest first; inserting at the front turns this into oldest
      // first, the order in which newest_dated_files answers.
      ids.insert(ids.begin(), row["id"].get<std::int64_t>());
    }
    return ids;
  };
  const auto read = [&](std::int64_t limit) {
    std::vector<std::int64_t> ids;
    for (const db::DatedFile& f : db::newest_dated_files(catalog.conn(), limit)) {
      ids.push_back(f.file_id);
    }
    return ids;
  };
  // The times are deliberately out of order and kJune2026 occurs twice, so neither insertion order
  // nor time alone gives the right sequence; the id has to break the tie.
  for (const std::int64_t when : {kJune2026, kJune2025, kJune2026, kJune2025 + 5, kJune2026 - 9}) {
    file(when, "image/jpeg", "Lisbon harbour");
  }
  const std::int64_t undated = file(kJune2025);
  // Later than the other modified times here, so it would take a place even at a small limit if
  // removed files were not left out.
  const std::int64_t removed = file(kJune2026 + 50);
  catalog.conn().execute("UPDATE files SET modified_at = NULL WHERE id = ?", {undated});
  catalog.conn().execute("UPDATE files SET status = 'removed' WHERE id = ?", {removed});
  catalog.conn().commit();
  const std::vector<db::DatedFile> all = db::newest_dated_files(catalog.conn(), 100);
  // Five dated files and the undated one, which takes its scan's start as its time; the removed
  // file is missing.
  ASSERT_EQ(all.size(), 6u);
  for (const db::DatedFile& f : all) {
    // The label is the first word of the place text, "Lisbon" from "Lisbon harbour", and an empty
    // string for a file without metadata.
    EXPECT_EQ(f.place_label, f.file_id == undated ? "" : "Lisbon") << "file " << f.file_id;
  }
  for (const std::int64_t limit : {1, 2, 3, 6, 100}) {
    EXPECT_EQ(read(limit), expected(limit)) << "limit " << limit;
  }
  // A file far along the ids keeps its place, and more files sharing one time than the limit
  // leaves room for are kept by their ids.
  const std::int64_t far = 5000000000000;
  // Copies file 1 under a very large id. The suffix on the path keeps the new row's path different
  // from the original's.
  catalog.conn().execute(
      "INSERT INTO files (id, drive_id, scan_id, path, filename, extension, size_bytes,"
      " modified_at, mime_type) SELECT ?, drive_id, scan_id, path || '.far', filename, extension,"
      " size_bytes, ?, mime_type FROM files WHERE id = 1",
      {far, kJune2025 + 5});
  catalog.conn().commit();
  catalog.add_meta(far, {{"gps_location", "Porto PT"}});
  // With these, five files share the time kJune2025 + 5. Limits 6 and 7 cut through that group, so
  // the ids decide which of them are kept.
  for (int i = 0; i < 3; ++i) file(kJune2025 + 5, "image/png", "Faro PT");
  // The place must be found for the distant id too, not just for ids close together.
  for (const db::DatedFile& f : db::newest_dated_files(catalog.conn(), 100)) {
    if (f.file_id == far) EXPECT_EQ(f.place_label, "Porto");
  }
  for (const std::int64_t limit : {1, 4, 6, 7, 8, 100}) {
    EXPECT_EQ(read(limit), expected(limit)) << "limit " << limit;
  }
  // Undated files whose scan started when dated files were modified sit among them by id, and
  // the per-month totals that choose how the files are read may be wrong.
  const Json start = catalog.conn().scalar("SELECT started_at FROM scans ORDER BY id LIMIT 1");
  for (int i = 0; i < 2; ++i) file(start.get<std::int64_t>());
  // Created after the two dated files, so its id is above theirs, while the first undated file's
  // id is below: the undated files lie on both sides of the dated ones. The time given here is
  // discarded by the next statement.
  const std::int64_t undated_later = file(kJune2025 - kDay);
  catalog.conn().execute("UPDATE files SET modified_at = NULL WHERE id = ?", {undated_later});
  catalog.conn().commit();
  // The catalog now holds 13 files that qualify, so these limits include one that takes exactly
  // all of them, two that fall just short and one well beyond.
  for (const std::int64_t limit : {1, 3, 11, 12, 13, 100}) {
    EXPECT_EQ(read(limit), expected(limit)) << "limit " << limit;
  }
  // Zero totals make the months look empty. They may steer how rows are fetched but must never
  // change which files are returned.
  catalog.conn().execute("UPDATE live_month_totals SET file_count = 0");
  catalog.conn().commit();
  for (const std::int64_t limit : {1, 12, 100}) {
    EXPECT_EQ(read(limit), expected(limit)) << "limit " << limit << ", totals wrong";
  }
  // Without the index of modified times the rows come in another order.
  catalog.conn().execute("DROP INDEX idx_files_dated");
  for (const std::int64_t limit : {1, 4, 7, 100}) {
    EXPECT_EQ(read(limit), expected(limit)) << "limit " << limit << ", no index";
  }
  // A time stored as a real number is ordered as the statement orders it.
  catalog.conn().execute("UPDATE files SET modified_at = ? WHERE id = ?", {kJune2026 + 0.5, 1});
  catalog.conn().commit();
  for (const std::int64_t limit : {1, 3, 100}) {
    EXPECT_EQ(read(limit), expected(limit)) << "limit " << limit;
  }
}

TEST_F(Reconstruction, EventsWithSharedTitleWordsAreRelatedByName) {
  const auto a = run(kJune2025, 3);
  const auto b = run(kJune2026, 3);
  // Sixty days after 1 June is 31 July, far enough from the second run to be an event of its own.
  run(kJune2026 + 60 * kDay, 3);  // "July 2026": shares nothing
  static_collection("France Trip 2025", a);
  static_collection("France Trip 2026", b);
  const Events events = reconstruct();
  ASSERT_EQ(events.size(), 3u);
  // The oldest of three events in newest-first order, so it is the last.
  const EventRecord& y2025 = events[2];
  const auto related = related_events(events, y2025.event_id);
  ASSERT_EQ(related.size(), 1u);
  EXPECT_EQ(related[0].event->title, "France Trip 2026");
  // The titles differ in their year alone and still relate fully, so the year does not lower the
  // score.
  EXPECT_DOUBLE_EQ(related[0].relation, 1.0);
  EXPECT_EQ(related[0].shared, (std::vector<std::string>{"name"}));
  EXPECT_EQ(related[0].to_json()["relation"], 1.0);
  // An unknown id gives an empty list, not an error, and so does a limit of zero in the next
  // check.
  EXPECT_TRUE(related_events(events, "evt_nope").empty());
  EXPECT_TRUE(related_events(events, y2025.event_id, 0).empty());
}

TEST_F(Reconstruction, AnEventNameMatchesWholeTitlesFirstThenParts) {
  const auto weekend = run(kJune2025, 3);
  const auto show = run(kJune2026, 3);
  static_collection("Horse Show Weekend", weekend);
  // At this point no title equals "horse show", so the lookup falls back to titles containing it.
  // Letter case and surplus spaces in the query do not matter.
  const Events only_weekend = reconstruct();
  EXPECT_EQ(file_ids_for_event_name(only_weekend, "  horse   SHOW "),
            std::set<std::int64_t>(weekend.begin(), weekend.end()));
  static_collection("Horse Show", show);
  // Now one title matches exactly, and the longer "Horse Show Weekend" must no longer be returned
  // beside it.
  const Events both = reconstruct();
  EXPECT_EQ(file_ids_for_event_name(both, "horse show"),
            std::set<std::int64_t>(show.begin(), show.end()));
  // A blank name would be contained in any title, so it has to be treated as no match instead of
  // matching everything.
  EXPECT_TRUE(file_ids_for_event_name(both, "   ").empty());
  EXPECT_TRUE(file_ids_for_event_name(both, "regatta").empty());
}

TEST_F(Reconstruction, ListingFiltersByExactConfidenceLabels) {
  run(kJune2025, 3, kDay, "Oslo NO");  // strong
  // Gaps of exactly two days still hold the run together, but the span of four days is too long
  // for a time-only event to be more than weak.
  run(kJune2026, 3, 2 * kDay);         // weak
  const Events events = reconstruct();
  // The label is a lower bound: "weak" further down lets the strong event through as well.
  EXPECT_EQ(list_events(events, 200, std::string("strong")).size(), 1u);
  // "Strong" with a capital is not a known label. It ranks as 0, so the bound excludes nothing and
  // both events come back.
  EXPECT_EQ(list_events(events, 200, std::string("Strong")).size(), 2u);
  EXPECT_EQ(list_events(events, 200, std::string("weak")).size(), 2u);
  EXPECT_EQ(list_events(events, 1).size(), 1u);
  // This overload takes the sources instead of ready events and reconstructs them itself.
  EXPECT_EQ(list_events({&catalog.conn()}, 200, std::string("strong"))[0].title, "Oslo 2025");
}

TEST_F(Reconstruction, TheDetailCountsDaysListsFilesAndRelatedEvents) {
  // Half-day steps from midnight put two files on 1 June, two on 2 June and the fifth at midnight
  // on 3 June.
  const auto ids = run(kJune2026, 5, kDay / 2, "Lima PE");
  run(kJune2025, 3, kDay, "Lima PE");
  const Events events = reconstruct();
  const std::string id = events[0].event_id;
  // The limit of 4 caps the listed files. The timeline still counts all five: 2 + 2 + 1.
  const auto detail = get_event(catalog.conn(), events, id, 4);
  ASSERT_TRUE(detail);
  const Json out = detail->to_json();
  EXPECT_EQ(out["timeline"], Json::parse(R"([{"date": "2026-06-01", "count": 2},
      {"date": "2026-06-02", "count": 2}, {"date": "2026-06-03", "count": 1}])"));
  ASSERT_EQ(out["files"].size(), 4u);
  EXPECT_EQ(out["returned_files"], 4);
  EXPECT_EQ(out["files"][0]["file_id"], ids[0]);
  EXPECT_EQ(out["files"][0]["eff"], kJune2026);
  EXPECT_EQ(out["files"][0]["is_image"], true);
  ASSERT_EQ(out["related"].size(), 1u);
  // Both runs are in Lima, so they share the place, and their titles share the word "Lima".
  EXPECT_EQ(out["related"][0]["shared"], Json::parse(R"(["place", "name"])"));
  // An unknown id gives an empty optional here and an empty set from event_file_ids below.
  EXPECT_FALSE(get_event(catalog.conn(), events, "evt_0"));
  // The id set is not capped by the limit the detail was asked with.
  EXPECT_EQ(event_file_ids(events, id), std::set<std::int64_t>(ids.begin(), ids.end()));
  EXPECT_TRUE(event_file_ids(events, "evt_0").empty());
}

TEST_F(Reconstruction, MonthsGroupEventsNewestFirst) {
  run(kJune2026, 3, 3600);
  run(kJune2026 + 10 * kDay, 3, 3600);
  run(kJune2025, 3, 3600);
  const Events events = reconstruct();
  const auto months = events_by_month(events);
  ASSERT_EQ(months.size(), 2u);
  EXPECT_EQ(months[0].label, "June 2026");
  EXPECT_EQ(months[0].events.size(), 2u);
  // The months hold pointers into the list they were given, not copies, so that list must outlive
  // them and must not be changed meanwhile.
  EXPECT_EQ(months[0].events[0], &events[0]);
  EXPECT_EQ(months[1].to_json()["year"], 2025);
  EXPECT_EQ(months[1].to_json()["event_count"], 1);
  EXPECT_EQ(events_by_month(events, 1).size(), 1u);
  // A null catalog gives no events instead of being dereferenced.
  EXPECT_TRUE(reconstruct_events({nullptr}).empty());
}

// One grouped file with coordinates and text, plus the means to run a statement against it and see
// whether the stamp reacts.
class EventStamp : public ::testing::Test {
 protected:
  // The second drive and scan are there as targets to move the file to. The metadata holds both
  // location and plain text, so one row can show a change that counts and one that does not.
  EventStamp() {
    other_drive = catalog.add_drive("/vol/other");
    other_scan = catalog.add_scan(other_drive);
    testing::FileSpec spec;
    spec.path = "/vol/drive-1/trip/one.jpg";
    spec.mime_type = "image/jpeg";
    id = catalog.add_file(spec);
    group = catalog.add_group("b3-one", {id});
    catalog.add_meta(id, {{"gps_lat", 48.0}, {"gps_lon", 11.0}, {"extracted_text", "words"}});
  }
  // Runs `sql` on the fixture's catalog, returns whether the stamp moved, and undoes it.
  bool moves(const std::string& sql) {
    db::Connection& conn = catalog.conn();
    const db::EventCatalogStamp before = db::event_catalog_stamp(conn);
    conn.execute_statements(sql);
    const db::EventCatalogStamp after = db::event_catalog_stamp(conn);
    conn.rollback();
    EXPECT_EQ(db::event_catalog_stamp(conn), before) << "undone";
    return after != before;
  }
  // Replaces the marks with the fixture's ids, since these are known at run time only. A mark may
  // occur more than once; the inner loop ends because the digits put in contain no mark.
  std::string with_ids(std::string sql) const {
    for (const auto& [mark, value] : {std::pair<std::string, std::int64_t>{"$ID", id},
                                      {"$DRIVE", other_drive},
                                      {"$SCAN", other_scan},
                                      {"$GROUP", group}}) {
      for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark)) {
        sql.replace(at, mark.size(), std::to_string(value));
      }
    }
    return sql;
  }

  testing::CatalogFixture catalog;
  std::int64_t other_drive = 0;
  std::int64_t other_scan = 0;
  std::int64_t id = 0;
  std::int64_t group = 0;
};

TEST_F(EventStamp, EveryChangeTheEventsReadMovesItAndNoOtherDoes) {
  struct Case {
    const char* name;
    const char* sql;
    bool seen;
  };
  // The value seen is true where the statement changes something a reconstruction reads. Writing
  // the same modified time again must count as no change, so being touched by an UPDATE is not
  // enough; old and new values have to differ. Likewise a status may change among live ones, but
  // turning into removed takes the file out of the events.
  const std::vector<Case> cases = {
      {"modified time", "UPDATE files SET modified_at = modified_at + 1", true},
      {"modified time dropped", "UPDATE files SET modified_at = NULL", true},
      {"removed", "UPDATE files SET status = 'removed'", true},
      // Same length: a sum of path lengths would not see it.
      {"renamed", "UPDATE files SET path = '/vol/drive-1/trip/two.jpg', filename = 'two.jpg'",
       true},
      {"moved to another drive", "UPDATE files SET drive_id = $DRIVE", true},
      {"type", "UPDATE files SET mime_type = 'image/png'", true},
      {"out of its duplicate group", "UPDATE files SET duplicate_group_id = NULL", true},
      {"scan", "UPDATE files SET scan_id = $SCAN", true},
      {"scan start", "UPDATE scans SET started_at = started_at + 1", true},
      {"a file added",
       "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes)"
       " SELECT drive_id, scan_id, path || '.copy', filename, extension, size_bytes FROM files",
       true},
      {"a file deleted", "DELETE FROM file_metadata; DELETE FROM files WHERE id = $ID", true},
      {"coordinates", "UPDATE file_metadata SET gps_lat = 45.0", true},
      {"place text", "UPDATE file_metadata SET gps_location = 'Oslo NO'", true},
      {"place record", "UPDATE file_metadata SET location_place = '{\"locality\": \"Oslo\"}'",
       true},
      // REPLACE deletes the old row without a delete trigger.
      {"metadata replaced by a row without a place",
       "INSERT OR REPLACE INTO file_metadata (file_id, extracted_text) VALUES ($ID, 'words')",
       true},
      {"metadata with a place deleted", "DELETE FROM file_metadata", true},
      {"size", "UPDATE files SET size_bytes = size_bytes + 1", false},
      {"status among live ones", "UPDATE files SET status = 'extracted'", false},
      {"digest", "UPDATE files SET blake3 = 'other'", false},
      {"same time written again", "UPDATE files SET modified_at = modified_at", false},
      {"text", "UPDATE file_metadata SET extracted_text = 'other words'", false},
      {"camera", "UPDATE file_metadata SET camera_make = 'Canon'", false},
      {"scan finished", "UPDATE scans SET status = 'complete', completed_at = 1", false},
  };
  for (const Case& c : cases) {
    // The case name is the failure message, as the loop goes on after a mismatch.
    EXPECT_EQ(moves(with_ids(c.sql)), c.seen) << c.name;
  }
}

// The counter depends on its triggers: a table made again without them (or a catalog that never
// had them) falls back to sums over the rows, which still see a change.
TEST_F(EventStamp, WithoutItsTriggersTheStampStillSeesAChange) {
  db::Connection& conn = catalog.conn();
  // One missing trigger is enough to make the counter unreliable, although the table and the other
  // triggers remain.
  conn.execute("DROP TRIGGER files_event_source_update");
  // Needed because moves() ends with a rollback, which would bring the trigger back.
  conn.commit();
  EXPECT_TRUE(moves("UPDATE files SET modified_at = modified_at + 1"));
  // The fallback must be as selective as the counter: a new size is still no reason to rebuild the
  // events.
  EXPECT_FALSE(moves("UPDATE files SET size_bytes = size_bytes + 1"));
  // A catalog from before the counter.
  for (const char* table : {"files", "scans", "file_metadata"}) {
    for (const char* change : {"insert", "delete", "update"}) {
      // IF EXISTS matters because files_event_source_update is already gone.
      conn.execute(std::string("DROP TRIGGER IF EXISTS ") + table + "_event_source_" + change);
    }
  }
  conn.execute("DROP TABLE event_source_changes");
  conn.commit();
  // Changes the metadata and not the files, so the fallback has to cover that table as well.
  EXPECT_TRUE(moves("UPDATE file_metadata SET gps_location = 'Oslo NO'"));
}

// Another connection's commit shows: the counter lives in the catalog, not in one connection.
TEST_F(EventStamp, AnotherWritersCommitShows) {
  const db::EventCatalogStamp before = db::event_catalog_stamp(catalog.conn());
  // A separate connection on the same catalog; its write must be committed before the first
  // connection can see it.
  db::Connection other = catalog.open_second();
  other.execute("UPDATE files SET modified_at = modified_at + 60");
  other.commit();
  EXPECT_NE(db::event_catalog_stamp(catalog.conn()), before);
}

}  // namespace
}  // namespace lumatrove::events
