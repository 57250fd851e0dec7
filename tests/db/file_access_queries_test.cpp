// The typed reads the web server makes of files, drives and capture times.
#include "lumatrove/db/file_access_queries.h"

#include <gtest/gtest.h>

#include "lumatrove/db/catalog_counts.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using testing::CatalogFixture;

// The folder is matched against the file paths, not the drives' mount paths, which is why drives
// mounted elsewhere can hold it. The first drive gets two files there, which shows both that a
// drive is named once and that its files use up a limit of two before the next drive is reached.
TEST(FileAccessQueries, FolderLookupTakesTheFolderLiterallyAndNamesEachDriveOnce) {
  CatalogFixture fx;
  const std::int64_t literal = fx.add_drive("/vol/one");
  const std::int64_t wildcard_match = fx.add_drive("/vol/two");
  const std::int64_t backslashed = fx.add_drive("/vol/three");
  const std::int64_t removed = fx.add_drive("/vol/four");
  fx.add_file({.drive_id = literal, .path = "/vol/a_b%/x.jpg"});
  fx.add_file({.drive_id = literal, .path = "/vol/a_b%/y.jpg"});
  // Would match if "_" and "%" were read as patterns.
  fx.add_file({.drive_id = wildcard_match, .path = "/vol/aXbYZ/z.jpg"});
  // The path holds a single backslash after the folder name, so either separator ends a folder.
  fx.add_file({.drive_id = backslashed, .path = "/vol/a_b%\\w.jpg"});
  // A drive whose only file in the folder is removed must not be named.
  fx.add_file({.drive_id = removed, .path = "/vol/a_b%/gone.jpg", .status = "removed"});

  EXPECT_EQ(drives_holding_folder(fx.conn(), "/vol/a_b%", std::nullopt, 5),
            (std::vector<std::int64_t>{literal, backslashed}));
  EXPECT_EQ(drives_holding_folder(fx.conn(), "/vol/a_b%", backslashed, 5),
            (std::vector<std::int64_t>{backslashed}));
  // The limit counts files, not drives.
  EXPECT_EQ(drives_holding_folder(fx.conn(), "/vol/a_b%", std::nullopt, 2),
            (std::vector<std::int64_t>{literal}));
}

TEST(FileAccessQueries, FileSourceCarriesItsDrivesReach) {
  CatalogFixture fx;
  const std::int64_t drive = fx.add_drive("/vol/d");
  const std::int64_t file = fx.add_file({.drive_id = drive, .path = "/vol/d/a.mp3",
                                         .mime_type = "audio/mpeg"});
  struct Case {
    const char* name;
    // Both column values are SQL text pasted into the UPDATE, so that a case can write NULL as
    // well as a number.
    const char* is_connected;
    const char* last_seen_at;
    std::optional<bool> connected;
    bool seen;
  };
  for (const Case& c : {Case{"disconnected-after-being-seen", "0", "1700000000", false, true},
                        Case{"connected-never-seen", "1", "NULL", true, false},
                        Case{"a-zero-time-is-no-sighting", "0", "0", false, false}}) {
    SCOPED_TRACE(c.name);
    fx.conn().execute(std::string("UPDATE drives SET is_connected = ") + c.is_connected +
                      ", last_seen_at = " + c.last_seen_at + " WHERE id = ?", {drive});
    fx.conn().commit();
    const auto source = get_file_source(fx.conn(), file);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->path, "/vol/d/a.mp3");
    EXPECT_EQ(source->mime_type, std::optional<std::string>("audio/mpeg"));
    EXPECT_EQ(source->mount_path, "/vol/d");
    EXPECT_EQ(source->drive_connected, c.connected);
    EXPECT_EQ(source->drive_seen, c.seen);
  }
  // Only one file was added, so the next id belongs to none and the result is empty.
  EXPECT_FALSE(get_file_source(fx.conn(), file + 1));
}

TEST(FileAccessQueries, CaptureSecondsCoverEveryChunkAndFallBackToTheScanStart) {
  CatalogFixture fx;
  const std::int64_t scan = fx.add_scan();
  fx.conn().execute("UPDATE scans SET started_at = 1600000000 WHERE id = ?", {scan});
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(fx.add_file({.scan_id = scan, .modified_at = 1700000000 + i}));
  // This file has no time of its own, so only the scan start can supply one.
  fx.conn().execute("UPDATE files SET modified_at = NULL WHERE id = ?", {ids[3]});
  fx.conn().commit();
  ids.push_back(ids.back() + 100);  // no such file

  // With chunks of two, the six ids are read as three groups, the last pairing a real file with
  // the unknown id. That id gets no entry, hence five results.
  const auto with_scan = capture_seconds(fx.conn(), ids, true, 2);
  ASSERT_EQ(with_scan.size(), 5u);
  EXPECT_EQ(with_scan.at(ids[0]), 1700000000.0);
  EXPECT_EQ(with_scan.at(ids[4]), 1700000004.0);
  EXPECT_EQ(with_scan.at(ids[3]), 1600000000.0);
  const auto alone = capture_seconds(fx.conn(), ids, false, 2);
  ASSERT_EQ(alone.size(), 5u);
  // With the fallback off, the file keeps its entry but has no time, unlike an unknown id, which
  // is left out.
  EXPECT_FALSE(alone.at(ids[3]));
}

}  // namespace
}  // namespace lumatrove::db
