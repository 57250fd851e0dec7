// Tests of the result facts: availability, the record's members, older catalogs, chunked reads of
// a large page and thumbnail addresses.
#include "lumatrove/server/result_facts.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::server {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using lumatrove::testing::TempDir;
using ::testing::ElementsAre;

// A `last_seen` of nullopt is bound as JSON null, so the column holds SQL NULL. The availability
// test relies on that to tell a drive that was never seen from one seen at some time, such as 100.
void set_presence(db::Connection& conn, std::int64_t drive, bool connected,
                  std::optional<std::int64_t> last_seen) {
  conn.execute("UPDATE drives SET is_connected = ?, last_seen_at = ? WHERE id = ?",
               {connected ? 1 : 0, last_seen ? Json(*last_seen) : Json(), drive});
  conn.commit();
}

// The six files pin the order of the decision. A connected drive gives ONLINE though the path is
// absent, and a disconnected drive with a last-seen time gives OFFLINE though the file exists.
// Only when the drive was never seen, or has no row, does the path on disk choose between ONLINE
// and MISSING.
TEST(ResultFacts, AvailabilityFollowsTheDriveThenThePath) {
  CatalogFixture catalog;
  TempDir dir;
  const std::string here = dir.write("here.txt", "x").string();
  // Only the path is built and nothing is written there, so a test of the disk finds no file.
  const std::string gone = (dir / "gone.txt").string();
  const auto connected = catalog.add_drive("/vol/a");
  const auto seen = catalog.add_drive("/vol/b");
  const auto never = catalog.add_drive("/vol/c");
  const auto orphan = catalog.add_drive("/vol/d");
  set_presence(catalog.conn(), connected, true, 100);
  set_presence(catalog.conn(), seen, false, 100);
  set_presence(catalog.conn(), never, false, std::nullopt);
  const struct {
    std::int64_t drive;
    std::string path;
    const char* expected;
  } cases[] = {
      {connected, gone, "ONLINE"}, {seen, here, "OFFLINE"},  {never, here, "ONLINE"},
      {never, gone, "MISSING"},    {orphan, here, "ONLINE"}, {orphan, gone + "2", "MISSING"},
  };
  // Filled in the order of `cases`, so `ids[i]` belongs to `cases[i]` in the checks below.
  std::vector<std::int64_t> ids;
  for (const auto& c : cases)
    ids.push_back(catalog.add_file({.drive_id = c.drive, .path = c.path}));
  // A file whose drive row is gone falls through to the path test.
  catalog.conn().execute_script("PRAGMA foreign_keys = OFF; DELETE FROM drives WHERE id = " +
                                std::to_string(orphan));

  const auto facts = fetch_unified_file_meta(catalog.conn(), ids);
  ASSERT_EQ(facts.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(facts.at(ids[i])["repository_status"], cases[i].expected);
  }
  // `ids[4]` is the first orphan file: its record is still returned without a drive row, but with
  // a null root.
  EXPECT_TRUE(facts.at(ids[4])["repo_root_path"].is_null());
  EXPECT_EQ(facts.at(ids[0])["repo_root_path"], "/vol/a");
}

TEST(ResultFacts, RecordMembersDimensionsAndPreviewState) {
  CatalogFixture catalog;
  const auto photo = catalog.add_file({.size_bytes = 7, .mime_type = std::string("image/jpeg")});
  // The photo has a width but no height, while the video pair is complete. The zero duration is
  // stored on purpose, to show that it is not reported as a length.
  catalog.add_meta(photo, {{"photo_width", 4000},
                           {"video_width", 640},
                           {"video_height", 480},
                           {"duration_secs", 0},
                           {"pdf_page_count", 3},
                           {"thumbnail_path", "/thumbs/1.jpg"}});
  const auto bare = catalog.add_file();
  const auto stale = catalog.add_file();
  // Three preview cases come out of this: `photo` has a failed row, `stale` has a row with an
  // empty state, and `bare` has no row at all.
  catalog.conn().execute(
      "INSERT INTO preview_state (file_id, state, engine, engine_version, error_category, "
      "error_message, attempted_at, retry_count) VALUES (?, 'failed', 'raster', 2, 'decode', "
      "'bad', '2026-01-01T00:00:00Z', 4), (?, '', 'raster', 2, NULL, NULL, NULL, 0)",
      {photo, stale});
  catalog.conn().commit();

  // Five ids are asked for, but `photo` appears twice and 999999 has no file, so three records
  // come back.
  const auto facts = fetch_unified_file_meta(catalog.conn(), {photo, bare, stale, photo, 999999});
  ASSERT_EQ(facts.size(), 3u);
  const Row& p = facts.at(photo);
  std::vector<std::string> keys;
  for (const auto& [key, value] : p.items()) keys.push_back(key);
  // `ElementsAre` compares the sequence too, so moving a member within the record fails the test
  // as much as dropping one.
  EXPECT_THAT(keys,
              ElementsAre("file_id", "file_path", "mime_type", "size_bytes", "repo_display_name",
                          "repo_root_path", "repo_location", "has_preview", "width", "height",
                          "duration_secs", "page_count", "preview_status", "repository_status"));
  EXPECT_EQ(p["size_bytes"], 7);
  EXPECT_EQ(p["has_preview"], true);
  // Width and height come from one source as a pair: the lone photo width of 4000 is passed over
  // for the video's 640 by 480, never mixed into 4000 by 480.
  EXPECT_EQ(p["width"], 640);
  EXPECT_EQ(p["height"], 480);
  EXPECT_TRUE(p["duration_secs"].is_null());
  EXPECT_EQ(p["page_count"], 3);
  // Comparing the dumped text fixes the order of the members and the number types, which a
  // comparison by key would not.
  EXPECT_EQ(p["preview_status"].dump(),
            R"({"engine":"raster","engine_version":2,"error_category":"decode",)"
            R"("error_message":"bad","attempted_at":"2026-01-01T00:00:00Z","retry_count":4,)"
            R"("state":"failed"})");
  EXPECT_EQ(facts.at(bare)["has_preview"], false);
  EXPECT_TRUE(facts.at(bare)["width"].is_null());
  // An empty state leaves the member out altogether, rather than giving a null or an empty object.
  EXPECT_FALSE(facts.at(stale).contains("preview_status"));
}

// The two missing tables have different effects. Without `preview_state` the records lose one
// member, and without `drives` the result is an empty map and no exception.
TEST(ResultFacts, OlderCatalogsStillGiveAvailabilityAndBrokenOnesNothing) {
  CatalogFixture catalog;
  const auto drive = catalog.add_drive("/vol/a");
  set_presence(catalog.conn(), drive, true, 1);
  const auto id = catalog.add_file({.drive_id = drive});
  catalog.add_meta(id, {{"photo_width", 10}, {"photo_height", 20}});
  catalog.conn().execute_script("DROP TABLE preview_state");

  const auto facts = fetch_unified_file_meta(catalog.conn(), {id});
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts.at(id)["repository_status"], "ONLINE");
  EXPECT_EQ(facts.at(id)["width"], 10);
  EXPECT_FALSE(facts.at(id).contains("preview_status"));

  EXPECT_TRUE(fetch_unified_file_meta(catalog.conn(), {}).empty());
  // With foreign keys enforced, SQLite deletes the rows of a table before dropping it, and the
  // file's reference to its drive could get in the way.
  catalog.conn().execute_script("PRAGMA foreign_keys = OFF; DROP TABLE drives");
  EXPECT_TRUE(fetch_unified_file_meta(catalog.conn(), {id}).empty());
}

TEST(ResultFacts, APageBeyondTheParameterLimitIsReadInChunks) {
  CatalogFixture catalog;
  const auto drive = catalog.default_drive();
  const auto scan = catalog.add_scan(drive);
  // More than 32,766, SQLite's usual default limit on bound parameters, and a multiple of ten so
  // that the class count below comes out even.
  constexpr int kFiles = 40500;
  std::vector<db::Params> rows;
  for (int i = 0; i < kFiles; ++i) {
    rows.push_back({drive, scan, "/vol/default/f" + std::to_string(i) + ".jpg",
                    "f" + std::to_string(i) + ".jpg", ".jpg", 1, "image/jpeg"});
  }
  // One statement is run again for each row with seven values, so the set-up itself stays far
  // below the parameter limit.
  catalog.conn().execute_many(
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, mime_type) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      rows);
  catalog.conn().commit();
  std::vector<std::int64_t> ids;
  for (const Row& row : catalog.conn().query("SELECT id FROM files")) ids.push_back(row["id"]);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kFiles));
  // Ids without a row still cost a parameter each: padding the page past the largest limit a
  // SQLite build may set (250,000 in some distributions) shows the read does not bind them all.
  std::vector<std::int64_t> page = ids;
  // The made-up ids start at 1,000,000, well above those of the 40,500 rows in this fresh table,
  // so none matches a file. The loop adds 219,500 of them.
  for (std::int64_t unknown = 1000000; page.size() < 260000; ++unknown) page.push_back(unknown);

  const auto facts = fetch_unified_file_meta(catalog.conn(), page);
  ASSERT_EQ(facts.size(), ids.size());
  // The last real id stands at position 40,500 of the page, so a read that stopped after its first
  // 32,766 ids would not hold it.
  EXPECT_EQ(facts.at(ids.back())["mime_type"], "image/jpeg");

  const auto classes =
      fetch_content_class(catalog.conn(), ids,
                          [](const std::optional<std::string>& mime, const std::string& filename,
                             const Row&) -> std::optional<std::string> {
                            // The names run from f0.jpg to f40499.jpg, and one number in ten ends
                            // in 7, which gives 4,050 labelled files.
                            if (filename.ends_with("7.jpg") && mime == "image/jpeg") return "photo";
                            return std::nullopt;
                          });
  EXPECT_EQ(classes.size(), static_cast<std::size_t>(kFiles / 10));
}

TEST(ResultFacts, ContentClassesSeeTheMetadataAndOnlyLabelledFilesAppear) {
  CatalogFixture catalog;
  const auto shot = catalog.add_file({.path = "/vol/x/Screen Shot.png"});
  catalog.add_meta(shot, {{"camera_make", "Acme"}, {"pdf_classification", "scanned"}});
  const auto plain = catalog.add_file();
  Row seen;
  const auto classes =
      fetch_content_class(catalog.conn(), {shot, plain},
                          [&](const std::optional<std::string>&, const std::string& filename,
                              const Row& meta) -> std::optional<std::string> {
                            // Returning before the assignment keeps `seen` for the screenshot's
                            // metadata whatever order the files come in, and leaves `plain`
                            // without a label and so out of the map.
                            if (filename != "Screen Shot.png") return std::nullopt;
                            seen = meta;
                            return "screenshot";
                          });
  EXPECT_EQ(classes, (std::map<std::int64_t, std::string>{{shot, "screenshot"}}));
  // The classifier gets all four members for each file that has any of them, with null for those
  // not stored, so it can read a key without testing for it first.
  EXPECT_EQ(seen.dump(), R"({"camera_make":"Acme","camera_model":null,)"
                         R"("pdf_classification":"scanned","insight_source":null})");
}

TEST(ResultFacts, ThumbnailAddresses) {
  const struct {
    // Held as JSON rather than as a string so that a file without a type can be a case too.
    Json mime;
    bool has_address;
  } cases[] = {
      {"image/jpeg", true},       {"audio/mpeg", true},      {"video/mp4", true},
      {"application/pdf ", true}, {"APPLICATION/PDF", true}, {"text/plain", false},
      {nullptr, false},           {" image/png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime.dump());
    // Image, audio and video types and PDF get an address. The PDF type is matched despite a
    // trailing space or capitals, but a leading space before an image type is not forgiven.
    const Json address = unified_thumb(42, c.mime);
    if (c.has_address) {
      EXPECT_EQ(address, "/thumbnail/42");
    } else {
      EXPECT_TRUE(address.is_null());
    }
  }
}

}  // namespace
}  // namespace lumatrove::server
