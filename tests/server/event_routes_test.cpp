// The reconstructed-event routes against a real server: the list and its limits, the month
// grouping, one event with its files and related events, a collection made from an event, the
// answers without a face store or for unknown ids, and the cache that spares a reconstruction
// per request.
#include <gtest/gtest.h>

#include <filesystem>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/sidecar_store.h"
#include "lumatrove/people/face_store.h"
#include "lumatrove/server/event_cache.h"
#include "tests/server/archive_server.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;

// Seconds in a day: the routes and the catalog rows count time in Unix seconds, so day offsets are
// multiples of this.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kJune2026 = 1780272000;  // 2026-06-01T00:00:00Z
// Midnight UTC on 1 June 2025, 365 days before kJune2026. Both dates fall in a June, so events
// without a place get titles that share the word "June".
constexpr std::int64_t kJune2025 = 1748736000;

// The user's stores live in the home folder that the tests of one process share.
struct FreshStores {
  // Deletes both stores before a test begins: a collection or a person left by an earlier test
  // would change event titles, names in use and people lists here.
  FreshStores() {
    db::delete_sidecar_store(collections::resolve_collections_db_path());
    people::delete_faces_db();
  }
};

class EventRoutes : public ::testing::Test {
 protected:
  // The added file also stays in the catalog during the tests. It is a lone file, and one file
  // makes no event, so it does not show up in any expected count.
  EventRoutes() {
    // Made once so that bulk rows can name its drive and scan.
    testing::FileSpec spec;
    // 400 days before June 2025 lies in April 2024, too far from the other files to be grouped
    // with them.
    spec.modified_at = kJune2025 - 400 * kDay;
    srv.catalog.add_file(spec);
  }
  // `count` image files `step` seconds apart from `start`, in one transaction.
  std::vector<std::int64_t> files(std::int64_t start, int count, std::int64_t step = 3600,
                                  const std::string& mime = "image/jpeg") {
    // Writes straight through the fixture's connection, so the rows get neither metadata nor a
    // place, and their events are titled by month, such as "June 2026".
    db::Connection& conn = srv.catalog.conn();
    const Json drive = conn.scalar("SELECT MIN(id) FROM drives");
    const Json scan = conn.scalar("SELECT MIN(id) FROM scans");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
      // made_ runs on across calls, so two calls in one test cannot produce the same path.
      const std::string name = "f" + std::to_string(++made_) + ".jpg";
      conn.execute(
          "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes,"
          " modified_at, mime_type) VALUES (?, ?, ?, ?, '.jpg', 10, ?, ?)",
          {drive, scan, "/vol/" + name, name, start + i * step, mime});
      // Must be read straight after its own insert, since the next insert replaces the value. The
      // ids therefore come back in time order.
      ids.push_back(conn.last_insert_rowid());
    }
    // The server reads the new rows, and the event cache notices them, only after this commit.
    conn.commit();
    return ids;
  }
  testing::HttpReply get(const std::string& target) { return testing::get(srv.port(), target); }
  // Asks without a limit, so the default of 200 events applies.
  Json events() { return srv.ok("/events")["events"]; }
  // The list runs from newest to oldest, so index 0 is the latest event. It sends a request of its
  // own and needs at least one event to exist.
  std::string newest_id() { return events()[0]["event_id"]; }

  // Declared before srv because members are built in this order: the old stores must be gone
  // before the server starts.
  FreshStores fresh;
  ArchiveServer srv;
  int made_ = 0;
};

TEST_F(EventRoutes, AnEmptyCatalogHasNoEventsAndEveryIdIsUnknown) {
  const Json list = srv.ok("/events");
  EXPECT_EQ(list["events"], Json::array());
  EXPECT_EQ(list["count"], 0);
  const Json months = srv.ok("/events/timeline");
  EXPECT_EQ(months["months"], Json::array());
  EXPECT_EQ(months["count"], 0);
  // "evt_0" lacks the second number of a real id, yet it is answered as unknown (404) and not as
  // malformed. Only the empty id further down gets a 400.
  for (const char* target : {"/events/evt_0", "/events/evt_0/files", "/events/evt_0/related"}) {
    SCOPED_TRACE(target);
    const auto reply = get(target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.json()["error"], "Event not found.");
  }
  EXPECT_EQ(testing::post(srv.port(), "/events/evt_0/collection").status, 404);
  const auto empty = get("/events/");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json()["error"], "Invalid event id.");
}

TEST_F(EventRoutes, TheListAnswersSummariesWithThumbnailsWithinItsLimits) {
  // Three files at 0, 3600 and 7200 seconds make an event of two hours.
  const auto first = files(kJune2026, 3);
  files(kJune2025, 3, kDay * 2);  // weak
  const Json list = srv.ok("/events");
  ASSERT_EQ(list["count"], 2);
  const Json& ev = list["events"][0];
  // The id is built from the start time and the first file's id, so it stays the same for as long
  // as those two do.
  EXPECT_EQ(ev["event_id"],
            "evt_" + std::to_string(kJune2026) + "_" + std::to_string(first[0]));
  EXPECT_EQ(ev["representative_thumbnail_url"], "/thumbnail/" + std::to_string(first[0]));
  // The URL is added behind the event's own members, and key order is part of the reply.
  EXPECT_EQ(testing::object_keys(ev).back(), "representative_thumbnail_url");
  EXPECT_FALSE(ev.contains("file_ids"));

  // A limit below 1 is raised to 1, and one that is not a number falls back to the default, which
  // lets both events through.
  EXPECT_EQ(srv.ok("/events?limit=0")["count"], 1);
  EXPECT_EQ(srv.ok("/events?limit=x")["count"], 2);
  // The level is trimmed and lower-cased first. Left as typed, it would count as unknown and, like
  // "bogus" below, filter nothing, giving 2 in place of 0.
  EXPECT_EQ(srv.ok("/events?min_confidence=%20STRONG%20")["count"], 0);
  // Keeps the event with files an hour apart and drops the one with files two days apart.
  EXPECT_EQ(srv.ok("/events?min_confidence=probable")["count"], 1);
  EXPECT_EQ(srv.ok("/events?min_confidence=bogus")["count"], 2);

  const Json months = srv.ok("/events/timeline");
  // One event in each of two months: the number would be 2 whether months or events are counted.
  ASSERT_EQ(months["count"], 2);
  EXPECT_EQ(months["months"][0]["label"], "June 2026");
  EXPECT_EQ(months["months"][0]["events"][0]["representative_thumbnail_url"],
            "/thumbnail/" + std::to_string(first[0]));
}

TEST_F(EventRoutes, LimitsStopAtFiveHundred) {
  // Each event lasts two hours and the next starts three days after it, leaving a gap of 70 hours.
  // That is enough to split them, while the 48 hours used in the test above are not.
  for (int i = 0; i < 501; ++i) files(kJune2025 + i * 3 * kDay, 3);
  EXPECT_EQ(srv.ok("/events?limit=9999")["count"], 500);
  EXPECT_EQ(srv.ok("/events")["count"], 200);
  // The last event starts 500 * 3 = 1500 days after 1 June 2025, on 10 July 2029. Seeing it first
  // shows that a capped list drops the oldest events.
  EXPECT_EQ(srv.ok("/events/timeline?limit=9999")["months"][0]["label"], "July 2029");
}

TEST_F(EventRoutes, ABigEventListsItsFirstFiveHundredFiles) {
  // 600 files a minute apart span just under ten hours from midnight UTC, so they stay one event
  // on one day, and the detail's timeline has a single entry.
  const auto big = files(kJune2026, 600, 60);
  files(kJune2025, 3);
  const std::string id = newest_id();
  const Json detail = srv.ok("/events/" + id);
  // file_count is the true size and returned_files the length of the capped list; a client needs
  // both to tell that files were left out.
  EXPECT_EQ(detail["file_count"], 600);
  EXPECT_EQ(detail["returned_files"], 500);
  ASSERT_EQ(detail["files"].size(), 500u);
  EXPECT_EQ(detail["files"][0]["file_id"], big[0]);
  EXPECT_EQ(detail["files"][0]["thumbnail_url"], "/thumbnail/" + std::to_string(big[0]));
  EXPECT_EQ(detail["timeline"].size(), 1u);
  EXPECT_EQ(testing::object_keys(detail).back(), "representative_thumbnail_url");
  EXPECT_FALSE(detail.contains("file_ids"));

  const Json listed = srv.ok("/events/" + id + "/files");
  EXPECT_EQ(listed["event_id"], id);
  EXPECT_EQ(listed["title"], "June 2026");
  // Here count is the number of files returned, not the 600 the event holds.
  EXPECT_EQ(listed["count"], 500);
  EXPECT_EQ(listed["files"].size(), 500u);
}

TEST_F(EventRoutes, RelatedEventsShareTitleWords) {
  files(kJune2025, 3);
  files(kJune2026, 3);
  files(kJune2026 + 40 * kDay, 3);  // July 2026
  // Newest first: July 2026 at 0, June 2026 at 1, June 2025 at 2.
  const Json all = events();
  const std::string july = all[0]["event_id"];
  const Json related = srv.ok("/events/" + july + "/related");
  EXPECT_EQ(related["event_id"], july);
  EXPECT_EQ(related["count"], 0);  // "2026" is digits alone: July shares nothing
  const std::string june = all[1]["event_id"];
  // limit=0 is raised to 1 here too. The one result is June 2025, which shares the word "June".
  const Json near = srv.ok("/events/" + june + "/related?limit=0");
  ASSERT_EQ(near["count"], 1);
  EXPECT_EQ(near["related"][0]["shared"], Json::parse(R"(["name"])"));
  EXPECT_EQ(testing::object_keys(near["related"][0]).back(), "representative_thumbnail_url");
}

TEST_F(EventRoutes, AnEventBecomesAStaticCollectionOnceUnderItsTitle) {
  const auto ids = files(kJune2026, 3);
  const std::string id = newest_id();
  const std::string target = "/events/" + id + "/collection";
  auto made = testing::post(srv.port(), target);
  ASSERT_EQ(made.status, 200) << made.body;
  Json out = made.json();
  EXPECT_EQ(testing::object_keys(out),
            (std::vector<std::string>{"collection_id", "name", "member_count", "event_id"}));
  EXPECT_EQ(out["name"], "June 2026");
  EXPECT_EQ(out["member_count"], 3);
  // Reads the collection back through its own route, which proves that it was stored and not
  // merely echoed.
  const Json stored =
      srv.ok("/collections/" + std::to_string(out["collection_id"].get<std::int64_t>()));
  EXPECT_EQ(stored["kind"], "static");
  EXPECT_EQ(stored["member_count"], 3);
  EXPECT_EQ(stored["description"], "Created from event " + id + ".");

  // The same title gives the same name, and the name being taken is what refuses the repeat. With
  // another name, the same event can be made into a second collection, as the next request shows.
  const auto again = testing::post(srv.port(), target);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], "A collection named 'June 2026' already exists.");
  EXPECT_EQ(testing::post(srv.port(), target, R"({"name": " Mine "})").json()["name"], "Mine");
  // The first body is not JSON and the second is JSON but not an object; both get the same answer.
  for (const char* body : {"{bad", "[1]"}) {
    const auto bad = testing::post(srv.port(), target, body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["error"], "Invalid JSON body.");
  }
  // A name that is blank after trimming is refused. The title stands in only when no name is
  // given.
  const auto blank = testing::post(srv.port(), target, R"({"name": "  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "Collection name is required.");
  (void)ids;
}

TEST_F(EventRoutes, WithoutAFaceStoreEventsHaveNoPeople) {
  const auto faces = people::resolve_faces_db_path();
  // A directory at the store's path cannot be opened as a database, so the events have to be built
  // without people and still answer.
  std::filesystem::create_directories(faces);
  // Removes the directory even when an ASSERT leaves the test early. Left behind in the shared
  // home folder, it would block the face store for later tests.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{faces};
  files(kJune2026, 3);
  const Json list = events();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["people"], Json::array());
}

TEST_F(EventRoutes, PeopleComeFromTheFaceStoreOfThisCatalogOnly) {
  const auto ids = files(kJune2026, 3);
  {
    // The inner block closes this connection before the server is asked.
    db::Connection faces = people::open_faces_db();
    const std::int64_t ann = people::create_cluster(faces, std::string("Ann"));
    people::NewFaceInstance face;
    face.cluster_id = ann;
    // A face in one of the three files is enough to put the person on the whole event.
    face.file_id = ids[1];
    people::add_face_instance(faces, face);
  }
  Json list = events();
  ASSERT_EQ(list[0]["people"].size(), 1u);
  EXPECT_EQ(list[0]["people"][0]["display_name"], "Ann");
  EXPECT_EQ(list[0]["signals"], Json::parse(R"(["time", "people"])"));

  {
    // The store now belongs to another catalog, where the same file ids mean other files, so its
    // people must not be shown. The next list also shows that the cached events are not reused.
    db::Connection faces = people::open_faces_db();
    (void)people::bind_store_to_catalog(faces, "/elsewhere/other.db");
  }
  list = events();
  EXPECT_EQ(list[0]["people"], Json::array());
  EXPECT_EQ(list[0]["signals"], Json::parse(R"(["time"])"));
}

TEST_F(EventRoutes, EventsAreReconstructedOnlyWhenTheirSourcesChange) {
  files(kJune2026, 3);
  EventCache& cache = event_cache();
  // The cache serves the whole process and its counter keeps running from earlier tests, so the
  // checks compare with this starting value.
  const std::int64_t before = cache.reconstructions();
  events();
  events();
  srv.ok("/events/timeline");
  srv.ok("/events/" + newest_id());
  // Five requests, counting the one inside newest_id(), share one reconstruction.
  EXPECT_EQ(cache.reconstructions(), before + 1);

  files(kJune2025, 3);
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(cache.reconstructions(), before + 2);

  // A place learnt later renames the event.
  const Json last = srv.catalog.conn().scalar("SELECT MAX(id) FROM files");
  // The last three ids are the June 2025 files just inserted, so the place goes to the older
  // event, at index 1.
  for (std::int64_t id = last.get<std::int64_t>() - 2; id <= last.get<std::int64_t>(); ++id) {
    srv.catalog.add_meta(id, {{"gps_location", "Oslo NO"}});
  }
  EXPECT_EQ(events()[1]["title"], "Oslo 2025");
  // Three metadata rows were added but only one rebuild followed, because the work is done at the
  // next request and not at each write.
  EXPECT_EQ(cache.reconstructions(), before + 3);

  // So does a collection, made in the collections store.
  const std::string id = newest_id();
  ASSERT_EQ(testing::post(srv.port(), "/events/" + id + "/collection", R"({"name": "Fair"})")
                .status,
            200);
  EXPECT_EQ(events()[0]["title"], "Fair");
  EXPECT_EQ(cache.reconstructions(), before + 4);
}

// The cache skips the catalog's full-table sums while the files show no commit; every commit
// must show.
TEST(CatalogFileStamp, HoldsStillUntilACommit) {
  lumatrove::testing::TempDir dir;
  const std::string path = (dir.path() / "catalog.db").string();
  // No file exists yet, so there is no stamp; opening the database below creates it.
  EXPECT_FALSE(catalog_file_stamp(path).has_value());
  db::Connection conn = db::open_db(path);
  conn.execute("CREATE TABLE t (v INTEGER)");
  conn.execute("INSERT INTO t VALUES (1)");
  conn.commit();
  const auto first = catalog_file_stamp(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(catalog_file_stamp(path), first);
  // Reading must leave the stamp alone, or each request would make the cache look for changes
  // again.
  conn.query("SELECT * FROM t");
  EXPECT_EQ(catalog_file_stamp(path), first);
  // The update adds no row, so a stamp that rested on row counts would miss it.
  conn.execute("UPDATE t SET v = 2");
  conn.commit();
  EXPECT_NE(catalog_file_stamp(path), first);
}

}  // namespace
}  // namespace lumatrove::server
