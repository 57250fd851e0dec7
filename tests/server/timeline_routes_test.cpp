// The stored timeline-event routes through a running server: listing filters and paging, one
// event and its files, rebuild and delete, and their refusals.
#include <gtest/gtest.h>

#include "lumatrove/timeline/timeline_store.h"
#include "tests/server/archive_server.h"
#include "tests/timeline/timeline_fixture.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;
using testing::HttpReply;
using testing::raw_event;

// Puts timeline events into the catalog behind a server and checks what the /timeline routes list,
// show, refuse, rebuild and delete. Events get there by several ways: store() runs a rebuild with
// a fixed list in place of detection, manual() creates one by hand, and the paging test inserts
// rows directly. Only the last test lets the server detect events from dated files. The tests
// write through the fixture's own connection, so direct SQL changes are committed before the next
// request.
class TimelineRoutes : public ::testing::Test {
 protected:
  // Adds n PDFs to one folder at successive times from noon on 1 June 2024, so the returned ids
  // are also in date order. The folder's name matters when the server detects events itself:
  // "trip" becomes the title "Trip".
  std::vector<std::int64_t> files(const std::string& folder, int n = 3) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(testing::dated_file(srv.catalog,
                                        "/vol/" + folder + "/" + std::to_string(i) + ".pdf",
                                        testing::noon(2024, 6, 1) + i, "application/pdf"));
    }
    return ids;
  }
  // The lambda holds its own copy of the list and ignores the connection, so the rebuild stores
  // exactly these events, whatever files the catalog holds.
  void store(std::vector<timeline::RawEvent> events) {
    timeline::rebuild_timeline(srv.catalog.conn(), [events](db::Connection&) { return events; });
  }
  std::vector<std::string> titles(const std::string& target) {
    const Json page = srv.ok(target);
    std::vector<std::string> out;
    for (const Json& e : page["events"]) out.push_back(e["title"]);
    return out;
  }
  // Only a title is given, so the event has no date and is listed after the dated ones.
  std::int64_t manual(const std::string& title) {
    return timeline::create_timeline_event(srv.catalog.conn(), title);
  }
  HttpReply del(const std::string& target) { return testing::http(srv.port(), "DELETE", target); }

  ArchiveServer srv;
};

TEST_F(TimelineRoutes, ListFiltersByKindAndConfidenceAndCountsEverything) {
  const auto ids = files("a");
  // One event with a date and one without, of different confidence and source, so that each filter
  // has something to keep and something to drop.
  store({raw_event("Auto high", "2024-06-01", "folder_name", "high", ids),
         raw_event("Auto low", std::nullopt, "exif_date", "low", ids)});
  manual("By hand");
  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  // The value of is_auto is trimmed but compared with regard to case: " no " and "0" ask for
  // manual events, while "False" is not among the words for false and so asks for automatic ones.
  // The manual event passes confidence=high although none was given for it.
  const std::vector<Case> cases = {
      {"", {"Auto high", "Auto low", "By hand"}},  // undated last, in id order
      {"?is_auto=false", {"By hand"}},
      {"?is_auto=%20no%20", {"By hand"}},
      {"?is_auto=0", {"By hand"}},
      {"?is_auto=False", {"Auto high", "Auto low"}},
      {"?is_auto=1", {"Auto high", "Auto low"}},
      {"?confidence=high", {"Auto high", "By hand"}},
      {"?confidence=high&is_auto=1", {"Auto high"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Json page = srv.ok("/timeline" + c.query);
    EXPECT_EQ(titles("/timeline" + c.query), c.titles);
    // The count covers all stored events and not the filtered ones: it stays 3 even when a single
    // title is listed.
    EXPECT_EQ(page["count"], 3);
  }
  const Json first = srv.ok("/timeline")["events"][0];
  EXPECT_EQ(first["source_list"], Json::array({"folder_name"}));
  // A number as stored, not a JSON true.
  EXPECT_EQ(first["is_auto"], 1);
  // The readable label belongs to the reply for a single event and is left out of the list.
  EXPECT_FALSE(first.contains("confidence_label"));
}

TEST_F(TimelineRoutes, ListPagingIsClampedAndResetTogether) {
  std::vector<db::Params> rows;
  // Five more rows than the largest page of 1000, so the cap can be seen to cut the list.
  for (int i = 0; i < 1005; ++i) {
    char date[16];
    // Forty events share each day: E0 to E39 fall on 2020-01-01 and E1004 on 2020-01-26, since
    // 1004 / 40 is 25. Dates never go backwards and equal dates are listed by id, so the event at
    // offset n is En.
    std::snprintf(date, sizeof date, "2020-01-%02d", 1 + i / 40);
    rows.push_back({"E" + std::to_string(i), std::string(date)});
  }
  srv.catalog.conn().execute_many(
      "INSERT INTO timeline_events (title, start_date, created_at, updated_at, is_auto) "
      "VALUES (?, ?, 'now', 'now', 0)",
      rows);
  srv.catalog.conn().commit();
  struct Case {
    std::string query;
    std::size_t size;
    std::string first;
  };
  // Numbers out of range are clamped one by one: limit 0 becomes 1 and offset -3 becomes 0. If
  // either value is not a number, both return to their defaults: limit=x&offset=2 starts at E0,
  // and limit=3&offset=y gives 200 rows.
  const std::vector<Case> cases = {
      {"", 200, "E0"},
      {"?limit=5000", 1000, "E0"},
      {"?limit=0", 1, "E0"},
      {"?limit=3&offset=-3", 3, "E0"},
      {"?limit=3&offset=2", 3, "E2"},
      {"?limit=x&offset=2", 200, "E0"},
      {"?limit=3&offset=y", 200, "E0"},
      {"?offset=1004", 1, "E1004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Json page = srv.ok("/timeline" + c.query);
    // Fatal on a mismatch, because the next line reads the first event.
    ASSERT_EQ(page["events"].size(), c.size);
    EXPECT_EQ(page["events"][0]["title"], c.first);
    EXPECT_EQ(page["count"], 1005);
  }
}

TEST_F(TimelineRoutes, DetailAndFilesOfOneEvent) {
  const auto ids = files("a", 4);
  store({raw_event("Trip", "2024-06-01", "exif_date,folder_name", "low", ids)});
  // The store call above left exactly one event, so the query needs no condition.
  const std::int64_t id =
      srv.catalog.conn().scalar("SELECT id FROM timeline_events").get<std::int64_t>();
  // Only the second file gets a thumbnail, so one page can show both a filled address and a null
  // one.
  srv.catalog.conn().execute("INSERT INTO file_metadata (file_id, thumbnail_path) VALUES (?, ?)",
                             {ids[1], "/t/1.jpg"});
  srv.catalog.conn().commit();
  const std::string base = "/timeline/" + std::to_string(id);

  const Json event = srv.ok(base)["event"];
  EXPECT_EQ(event["id"], id);
  EXPECT_EQ(event["source_list"], Json::array({"exif_date", "folder_name"}));
  EXPECT_EQ(event["confidence_label"], "Low confidence \u2014 broad grouping");

  // Offset 1 skips the first file, so the page holds the second and third of the four. The count
  // still gives all four.
  Json page = srv.ok(base + "/files?limit=2&offset=1");
  EXPECT_EQ(page["event_id"], id);
  EXPECT_EQ(page["count"], 4);
  ASSERT_EQ(page["files"].size(), 2u);
  EXPECT_EQ(page["files"][0]["id"], ids[1]);
  EXPECT_EQ(page["files"][0]["thumbnail_url"], "/thumbnail/" + std::to_string(ids[1]));
  // The third file has no stored thumbnail, so its address is null; the key itself is still there.
  EXPECT_TRUE(page["files"][1]["thumbnail_url"].is_null());
  // The names are compared in the order of the reply, so moving a field fails here as much as
  // renaming one.
  EXPECT_EQ(
      testing::object_keys(page["files"][0]),
      (std::vector<std::string>{"id", "path", "filename", "mime_type", "size_bytes", "modified_at",
                                "thumbnail_path", "membership_source", "thumbnail_url"}));

  // Every member removed from the catalog: no files, the stored count.
  srv.catalog.conn().execute("UPDATE files SET status = 'removed'");
  srv.catalog.conn().commit();
  page = srv.ok(base + "/files");
  EXPECT_TRUE(page["files"].empty());
  EXPECT_EQ(page["count"], 4);
}

TEST_F(TimelineRoutes, RefusalsCarryTheirStatusAndMessage) {
  struct Case {
    std::string method, target;
    long status;
    std::string error;
  };
  // An id that is not a whole number is refused with 400 before any lookup, and the text is quoted
  // back. "rebuild" is refused in the same way on a GET, because it is an action only for POST. 42
  // is well formed, but no event is stored in this test, so it gives 404.
  const std::vector<Case> cases = {
      {"GET", "/timeline/abc", 400, "Invalid event id: 'abc'"},
      {"GET", "/timeline/1.5/files", 400, "Invalid event id: '1.5'"},
      {"GET", "/timeline/rebuild", 400, "Invalid event id: 'rebuild'"},
      {"DELETE", "/timeline/x", 400, "Invalid event id: 'x'"},
      {"GET", "/timeline/42", 404, "No timeline event with id 42"},
      {"GET", "/timeline/42/files", 404, "No timeline event with id 42"},
      {"DELETE", "/timeline/42", 404, "No timeline event with id 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpReply reply = testing::http(srv.port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error);
  }
}

TEST_F(TimelineRoutes, RebuildDetectsAndKeepsManualEventsAndDeleteAnswersOnce) {
  // Made before both rebuilds, so its survival can be checked after one that finds nothing and one
  // that finds an event.
  const std::int64_t mine = manual("Mine");
  // Nothing dated: nothing detected, the manual event stays.
  HttpReply reply = testing::post(srv.port(), "/timeline/rebuild");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["events_created"], 0);

  // Three dated files in one folder are enough for detection to make one event.
  files("trip");
  reply = testing::post(srv.port(), "/timeline/rebuild");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["events_created"], 1);
  // The detected event has a date and comes first, although the manual one is older and has the
  // lower id.
  EXPECT_EQ(titles("/timeline"), (std::vector<std::string>{"Trip", "Mine"}));

  const std::string target = "/timeline/" + std::to_string(mine);
  reply = del(target);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["deleted"], true);
  // The event is gone after the first delete, so repeating the request gives 404 and not a second
  // success.
  EXPECT_EQ(del(target).status, 404);
  // Deleting the manual event leaves the detected one in place.
  EXPECT_EQ(titles("/timeline"), std::vector<std::string>{"Trip"});
}

}  // namespace
}  // namespace lumatrove::server
