// The /browse/timeline routes served over HTTP: path dispatch, date refusals, the four levels and
// the day cards.
#include <gtest/gtest.h>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/sidecar_store.h"
#include "lumatrove/util/time.h"
#include "tests/server/archive_server.h"
#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::server {
namespace {

using testing::CatalogFixture;
using testing::FileSpec;

// Lays out files with chosen dates, serves them and checks what each level of /browse/timeline
// returns, from the span of years down to the cards of one day. In the fixture's tests, file()
// fills the catalog first and start() then opens a server on the same database and gives its port.
// Dates are built as UTC seconds, so the hours and minutes expected in the replies are UTC too.
// The last test leaves the fixture aside and checks that search and collections use the same
// effective date.
std::int64_t utc(std::int64_t y, unsigned m, unsigned d, int hour, int minute = 0) {
  return util::days_from_civil(y, m, d) * 86400 + hour * 3600 + minute * 60;
}

class TimelineBrowse : public ::testing::Test {
 protected:
  // The drive is marked as connected by hand, and the day card later expects ONLINE for its
  // repository status. The commit makes the change visible to the server's own connection.
  TimelineBrowse() {
    drive = fx.add_drive("/vol/photos", "Photos");
    fx.conn().execute("UPDATE drives SET is_connected = 1 WHERE id = ?", {drive});
    fx.conn().commit();
  }
  // No size is given, so each file has the spec's default. The year totals show it to be 100
  // bytes: three files in 2024 make 300.
  std::int64_t file(const std::string& name, std::int64_t modified_at, const char* mime) {
    FileSpec spec;
    spec.drive_id = drive;
    spec.path = "/vol/photos/" + name;
    spec.modified_at = modified_at;
    spec.mime_type = mime;
    return fx.add_file(spec);
  }
  // Call it after the files are laid out. The fixture keeps the server, so it runs until the test
  // ends.
  std::uint16_t start() {
    ServeOptions options;
    options.db_path = fx.db_path().string();
    options.safe_mode = true;  // no start-up presence sweep over the drives laid out here
    server = std::make_unique<testing::RunningServer>(options);
    return server->port();
  }

  CatalogFixture fx;
  std::int64_t drive = 0;
  // Declared after the catalog fixture and so destroyed before it: the server is gone by the time
  // its database is cleaned up.
  std::unique_ptr<testing::RunningServer> server;
};

TEST_F(TimelineBrowse, PathsPickTheLevelAndBadDatesAreTheCallersMistake) {
  // A leap day, so that 29 February can be accepted for 2024 and refused for 2023.
  file("a.jpg", utc(2024, 2, 29, 10), "image/jpeg");
  const auto port = start();
  // Extra slashes before the year or at the end are dropped. An empty segment between two numbers
  // is not: /2024//3 below is refused.
  EXPECT_EQ(testing::get(port, "/browse/timeline//2024/").json()["year"], 2024);
  EXPECT_EQ(testing::get(port, "/browse/timeline/2024/").json()["count"], 1);
  const testing::HttpReply text = testing::get(port, "/browse/timeline/2024/x");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.json()["error"], "Timeline path segments must be integers (year[/month[/day]]).");
  EXPECT_EQ(testing::get(port, "/browse/timeline/2024//3").status, 400);
  // A fourth segment names no level at all, so it is an unknown path with a 404 and not a bad date
  // with a 400, even though each part is a number.
  const testing::HttpReply deep = testing::get(port, "/browse/timeline/2024/1/2/3");
  EXPECT_EQ(deep.status, 404);
  EXPECT_EQ(deep.json()["error"], "Not found: /browse/timeline/2024/1/2/3");
  struct Bad {
    const char* path;
    const char* error;
  };
  // Each bad part gets the message for its own range. In 2024/0/1 the day is fine and the month is
  // blamed, and -3 counts as an integer, so it meets the day check instead of the "must be
  // integers" refusal.
  for (const Bad& b : {Bad{"/browse/timeline/0", "year 0 is out of range"},
                       Bad{"/browse/timeline/10000/1", "year 10000 is out of range"},
                       Bad{"/browse/timeline/2024/13", "month must be in 1..12"},
                       Bad{"/browse/timeline/2024/0/1", "month must be in 1..12"},
                       Bad{"/browse/timeline/2023/2/29", "day is out of range for month"},
                       Bad{"/browse/timeline/2024/2/0", "day is out of range for month"},
                       Bad{"/browse/timeline/2024/2/-3", "day is out of range for month"},
                       Bad{"/browse/timeline/2024/2/40", "day is out of range for month"}}) {
    const testing::HttpReply reply = testing::get(port, b.path);
    EXPECT_EQ(reply.status, 400) << b.path;
    EXPECT_EQ(reply.json()["error"], b.error) << b.path;
  }
  EXPECT_EQ(testing::get(port, "/browse/timeline/2024/2/29").json()["file_count"], 1);
  // A longer word that merely begins with the route's name must not be taken for it.
  EXPECT_EQ(testing::get(port, "/browse/timelines").status, 404);
}

TEST_F(TimelineBrowse, LevelsCarryTheirMembersAndThumbnailAddresses) {
  const std::int64_t old_photo = file("old.jpg", utc(2019, 8, 1, 9), "image/jpeg");
  const std::int64_t photo = file("p.jpg", utc(2024, 3, 7, 9, 5), "image/jpeg");
  const std::int64_t pdf = file("d.pdf", utc(2024, 3, 7, 14), "application/pdf");
  // Neither an image nor given a thumbnail, so May has a file but nothing to show for it.
  file("n.txt", utc(2024, 5, 1, 8), "text/plain");
  // Only this photo has a stored thumbnail. The old photo and the PDF have none, which separates
  // being an image from having a preview.
  fx.add_meta(photo, Json{{"thumbnail_path", "/cache/p.webp"}, {"photo_width", 4000},
                          {"photo_height", 3000}});
  const auto port = start();

  const Json top = testing::get(port, "/browse/timeline").json();
  EXPECT_EQ(top["span"], Json::parse(R"({"oldest_year": 2019, "newest_year": 2024,
      "dated_files": 4, "undated_files": 0, "total_files": 4})"));
  // Years come newest first, and the years between 2019 and 2024 that hold no files are left out.
  EXPECT_EQ(top["years"], Json::parse(R"([{"year": 2024, "file_count": 3, "total_size": 300},
      {"year": 2019, "file_count": 1, "total_size": 100}])"));
  EXPECT_EQ(top["count"], 2);
  const Json overview = testing::get(port, "/overview").json();
  // The overview must report the same span as the timeline itself.
  EXPECT_EQ(overview["timeline_span"], top["span"]);

  const Json year = testing::get(port, "/browse/timeline/2024").json();
  // Only the months with files are listed, newest first: May, then March.
  ASSERT_EQ(year["months"].size(), 2u);
  EXPECT_EQ(year["months"][0]["label"], "May");
  // An empty array rather than null or a missing key, so a reader can loop over it without a
  // check.
  EXPECT_EQ(year["months"][0]["thumbnails"], Json::array());
  // March also holds the PDF, but only the photo is offered as a thumbnail.
  EXPECT_EQ(year["months"][1]["thumbnails"],
            Json::parse(R"([{"file_id": )" + std::to_string(photo) +
                        R"(, "thumbnail_url": "/thumbnail/)" + std::to_string(photo) + "\"}]"));
  const Json month = testing::get(port, "/browse/timeline/2024/3").json();
  EXPECT_EQ(month["label"], "March");
  EXPECT_EQ(month["count"], 1);
  EXPECT_EQ(month["days"][0]["date"], "2024-03-07");
  EXPECT_EQ(month["days"][0]["weekday"], "Thursday");
  EXPECT_EQ(month["days"][0]["file_count"], 2);
  // This photo has no stored thumbnail path and is still listed: at this level it is enough to be
  // an image.
  EXPECT_EQ(testing::get(port, "/browse/timeline/2019/8").json()["days"][0]["thumbnails"][0]
                ["file_id"],
            old_photo);

  const Json day = testing::get(port, "/browse/timeline/2024/3/7").json();
  EXPECT_EQ(day["date"], "2024-03-07");
  EXPECT_EQ(day["file_count"], 2);
  EXPECT_EQ(day["returned"], 2);
  // The limit that applies when the request gives none.
  EXPECT_EQ(day["limit"], 500);
  EXPECT_EQ(day["has_more"], false);
  // Files are grouped by the hour: 09:05 falls under "09:00" and the PDF of 14:00 makes the second
  // group. Hours run forwards, while years and months run backwards.
  ASSERT_EQ(day["groups"].size(), 2u);
  EXPECT_EQ(day["groups"][0]["label"], "09:00");
  const Json& card = day["groups"][0]["files"][0];
  // Collected in the order of the reply, so the comparison below fixes the order of the card's
  // fields as well as their names. A new field must be added to this list in its place.
  std::vector<std::string> keys;
  for (auto it = card.begin(); it != card.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "file_id", "filename", "path", "mime_type", "size_bytes", "effective_ts",
                      "time", "is_image", "thumbnail_url", "has_preview", "preview_status",
                      "repo_display_name", "repo_root_path", "repo_location",
                      "repository_status", "content_class"}));
  EXPECT_EQ(card["file_id"], photo);
  EXPECT_EQ(card["time"], "09:05");
  EXPECT_EQ(card["is_image"], true);
  EXPECT_EQ(card["has_preview"], true);
  EXPECT_EQ(card["thumbnail_url"], "/thumbnail/" + std::to_string(photo));
  EXPECT_EQ(card["repo_root_path"], "/vol/photos");
  EXPECT_EQ(card["repository_status"], "ONLINE");
  const Json& doc = day["groups"][1]["files"][0];
  EXPECT_EQ(doc["file_id"], pdf);
  EXPECT_EQ(doc["is_image"], false);
  EXPECT_EQ(doc["has_preview"], false);
}

TEST_F(TimelineBrowse, DayPagingClampsItsParameters) {
  // Five files a minute apart, from 03:00 to 03:04, so their order is certain and they share one
  // hour group.
  for (int i = 0; i < 5; ++i) file("f" + std::to_string(i), utc(2025, 1, 2, 3, i), "image/png");
  const auto port = start();
  // Values out of range are moved to the nearest bound instead of being refused: 5000 becomes 2000
  // and -4 becomes 0.
  const Json wide = testing::get(port, "/browse/timeline/2025/1/2?limit=5000&offset=-4").json();
  EXPECT_EQ(wide["limit"], 2000);
  EXPECT_EQ(wide["offset"], 0);
  EXPECT_EQ(wide["returned"], 5);
  EXPECT_EQ(wide["has_more"], false);
  // An unreadable offset falls back to 0 without disturbing the limit of 2. Two of the five files
  // are returned, so more remain.
  const Json first = testing::get(port, "/browse/timeline/2025/1/2?limit=2&offset=abc").json();
  EXPECT_EQ(first["returned"], 2);
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["has_more"], true);
  // Offset 4 leaves only the fifth file. 4 + 1 reaches the total of 5, so has_more is false
  // although an offset was used.
  const Json last = testing::get(port, "/browse/timeline/2025/1/2?limit=2&offset=4").json();
  EXPECT_EQ(last["returned"], 1);
  EXPECT_EQ(last["groups"][0]["files"][0]["filename"], "f4");
  EXPECT_EQ(last["has_more"], false);
  EXPECT_EQ(testing::get(port, "/browse/timeline/2025/1/2?limit=zz").json()["limit"], 500);
}

// The date terms of a search and of a dynamic collection select by the same effective date.
TEST(TimelineDateTerms, SearchAndCollectionsSelectByEffectiveDate) {
  // Done before the server is built, so that no collection left at this path by an earlier test is
  // there when it starts.
  db::delete_sidecar_store(collections::resolve_collections_db_path());
  testing::ArchiveServer srv;
  const auto at = [&](std::int64_t modified_at) {
    FileSpec spec;
    spec.modified_at = modified_at;
    spec.mime_type = "image/jpeg";
    return srv.catalog.add_file(spec);
  };
  // The last minute of March. Its neighbour one minute later, on 1 April, must stay out of
  // month:3; the id of that file is not kept because no result may hold it.
  const std::int64_t march_2026 = at(utc(2026, 3, 31, 23, 59));
  const std::int64_t july_2019 = at(utc(2019, 7, 1, 0));
  at(utc(2026, 4, 1, 0));
  const std::int64_t scan = srv.catalog.add_scan();
  // Gives the scan a start in March 2019, which is the only date left to the file added next.
  srv.catalog.conn().execute("UPDATE scans SET started_at = ? WHERE id = ?",
                             {utc(2019, 3, 2, 5), scan});
  FileSpec by_scan;
  by_scan.scan_id = scan;
  const std::int64_t march_2019 = srv.catalog.add_file(by_scan);
  // Without a modification time the effective date falls back to the start of the file's scan, so
  // this file counts as March 2019.
  srv.catalog.conn().execute("UPDATE files SET modified_at = NULL WHERE id = ?", {march_2019});
  srv.catalog.conn().commit();

  using Ids = std::vector<std::int64_t>;
  // A month alone matches that month in any year, with the newest file first.
  EXPECT_EQ(testing::result_ids(srv.ok("/unified-search?q=month%3A3")),
            (Ids{march_2026, march_2019}));
  // Both terms must hold: the file dated by its scan is also from 2019 but falls in March, so it
  // is left out.
  EXPECT_EQ(testing::result_ids(srv.ok("/unified-search?q=year%3A2019%20month%3A7")),
            (Ids{july_2019}));
  // A date that does not exist selects nothing, whereas the browse route refuses one with a 400.
  EXPECT_EQ(testing::result_ids(srv.ok("/unified-search?q=date%3A2026-02-31")), Ids{});
  const testing::HttpReply made =
      testing::post(srv.port(), "/collections", R"({"name": "Marches", "query": "month:3"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(made.json()["id"].get<std::int64_t>());
  // The collection keeps the query and not a list of files, and gives the same ids in the same
  // order as the search for month:3.
  EXPECT_EQ(testing::result_ids(srv.ok("/collections/" + id + "/results")),
            (Ids{march_2026, march_2019}));
}

}  // namespace
}  // namespace lumatrove::server
