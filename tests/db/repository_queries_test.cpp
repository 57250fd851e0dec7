/*
 * Runs the queries that create, edit, list, relocate and describe repositories against a catalog
 * that each test builds for itself. A repository is a row of the drives table, and its id from
 * add_drive or get_or_create_repository ties the later calls together. The tests write through one
 * query and read back through another or through plain SQL, so the stored row is checked as well
 * as the result. Bad values raise ValueError and changes to an unknown id raise LookupError, while
 * get_repository_stats and get_file_detail answer an unknown id with an empty optional.
 */
#include "lumatrove/db/repository_queries.h"

#include <gtest/gtest.h>

#include "lumatrove/server/catalog_json.h"
#include "lumatrove/util/errors.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using testing::CatalogFixture;
using testing::FileSpec;

// Keeps the order of the rows, so comparing the result checks the sorting as well as which rows
// came back.
std::vector<std::int64_t> ids(const std::vector<RepositoryRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.repository_id);
  return out;
}

std::vector<std::int64_t> ids(const std::vector<RepositoryStatusRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.repository.repository_id);
  return out;
}

// The path decides which row is meant: a second call with /mnt/backup returns the first id, and
// the fields it leaves unset keep their stored values.
TEST(RepositoryQueries, GetOrCreateSetsOnlyGivenFields) {
  CatalogFixture fx;
  RepositoryFields first;
  first.name = "Backup";
  first.repository_type = "USB_DRIVE";
  first.serial_number = "0000ABCD";
  const auto id = get_or_create_repository(fx.conn(), "/mnt/backup", first);

  RepositoryFields again;
  again.display_name = "Holiday disk";
  again.serial_number = "FFFFFFFF";  // identity of an existing row is never changed here
  EXPECT_EQ(get_or_create_repository(fx.conn(), "/mnt/backup", again), id);
  auto row = *get_repository(fx.conn(), id);
  EXPECT_EQ(row.type, "USB_DRIVE");  // a call without a type keeps the user's choice
  EXPECT_EQ(row.display_name, "Holiday disk");
  EXPECT_EQ(row.name, "Backup");
  EXPECT_EQ(row.serial_number, "0000ABCD");

  // A type that is given does replace the stored one, unlike the serial number above.
  RepositoryFields retyped;
  retyped.repository_type = "NAS";
  get_or_create_repository(fx.conn(), "/mnt/backup", retyped);
  row = *get_repository(fx.conn(), id);
  EXPECT_EQ(row.type, "NAS");
  EXPECT_EQ(row.display_name, "Holiday disk");

  // A path without a row gets one even when no fields are passed, and its type is then OTHER.
  EXPECT_EQ(get_repository(fx.conn(), get_or_create_repository(fx.conn(), "/mnt/new"))->type,
            "OTHER");
}

// A value outside the allowed set gives ValueError and an id without a row gives LookupError, so
// callers can tell the two apart by type.
TEST(RepositoryQueries, RefusesBadTypesAndMissingIds) {
  CatalogFixture fx;
  RepositoryFields bad;
  bad.repository_type = "FLOPPY";
  // FAIL() returns from the test, so a call that does not throw ends it here instead of running on
  // to the later checks.
  try {
    get_or_create_repository(fx.conn(), "/mnt/x", bad);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid repository_type 'FLOPPY'. Must be one of: ['EXTERNAL_SSD', "
                 "'INTERNAL_DRIVE', 'NAS', 'NETWORK_SHARE', 'OTHER', 'USB_DRIVE']");
  }
  // The refused call must not leave a half-made row behind for /mnt/x.
  EXPECT_EQ(fx.conn().scalar("SELECT COUNT(*) FROM drives"), 0);
  // No row has id 1 yet, so getting ValueError and not LookupError shows that the type is checked
  // before the id.
  EXPECT_THROW(set_repository_type(fx.conn(), 1, "bogus"), ValueError);
  try {
    set_repository_type(fx.conn(), 99, "NAS");
    FAIL();
  } catch (const LookupError& e) {
    EXPECT_STREQ(e.what(), "No repository with id=99");
  }
  EXPECT_THROW(update_repository_presence(fx.conn(), 99, true), LookupError);
  EXPECT_THROW(repository_status(fx.conn(), 99), LookupError);
  try {
    relocate_drive(fx.conn(), 99, "/x");
    FAIL();
  } catch (const LookupError& e) {
    EXPECT_STREQ(e.what(), "No drive with id=99");
  }
}

TEST(RepositoryQueries, UpdateMetadataWritesExactlyTheGivenColumns) {
  CatalogFixture fx;
  const auto id = fx.add_drive("/mnt/a", "Label");
  RepositoryMetadata m;
  // An empty string is a given value and is stored as such; only an unset field leaves its column
  // alone, as display_name shows by staying null.
  m.description = "";
  m.image_path = "/pics/a.jpg";
  update_repository_metadata(fx.conn(), id, m);
  const auto row = *get_repository(fx.conn(), id);
  EXPECT_EQ(row.description, "");
  EXPECT_EQ(row.image_path, "/pics/a.jpg");
  EXPECT_EQ(row.name, "Label");
  EXPECT_EQ(row.display_name, std::nullopt);

  try {
    update_repository_metadata(fx.conn(), id, {});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "update_repository_metadata: at least one metadata field must be provided");
  }
  // The same metadata was accepted for an existing row above, so only the unknown id can be the
  // cause here.
  EXPECT_THROW(update_repository_metadata(fx.conn(), 42, m), LookupError);
}

TEST(RepositoryQueries, SortsByDisplayLabelAndKeys) {
  CatalogFixture fx;
  const auto zed = fx.add_drive("/mnt/zed", "zed");
  const auto alpha = fx.add_drive("/mnt/q", "");
  RepositoryMetadata named;
  named.display_name = "Alpha";
  update_repository_metadata(fx.conn(), alpha, named);
  const auto by_root = fx.add_drive("/mnt/beta", "");  // no names: sorts under its root path
  RepositoryMetadata blank;
  blank.display_name = "";  // empty display name: falls back to the label
  update_repository_metadata(fx.conn(), zed, blank);

  // The labels compared are "/mnt/beta", "Alpha" and "zed"; the slash sorts before the letters,
  // which puts the drive without names first.
  EXPECT_EQ(ids(list_repositories_sorted(fx.conn())),
            (std::vector<std::int64_t>{by_root, alpha, zed}));

  // zed gets two files of 20 bytes in total and by_root one of 500, so the two keys must give
  // different orders. Both put the largest value first, and alpha, with no files, comes last.
  fx.add_file({.drive_id = zed, .size_bytes = 10});
  fx.add_file({.drive_id = zed, .size_bytes = 10});
  fx.add_file({.drive_id = by_root, .size_bytes = 500});
  EXPECT_EQ(ids(list_repositories_sorted(fx.conn(), "files")),
            (std::vector<std::int64_t>{zed, by_root, alpha}));
  EXPECT_EQ(ids(list_repositories_sorted(fx.conn(), "size")),
            (std::vector<std::int64_t>{by_root, zed, alpha}));

  // Once these are failed they no longer count for last_scan, which leaves alpha with 2000, zed
  // with 3000 and by_root with no completed scan, so it sorts last.
  fx.conn().execute("UPDATE scans SET status = 'failed'");  // the scans add_file made
  fx.conn().commit();
  fx.add_scan(alpha, "complete", 2000);
  fx.add_scan(zed, "complete", 3000);
  EXPECT_EQ(ids(list_repositories_sorted(fx.conn(), "last_scan")),
            (std::vector<std::int64_t>{zed, alpha, by_root}));

  try {
    list_repositories_sorted(fx.conn(), "colour");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(
        e.what(),
        "Invalid sort_by 'colour'. Must be one of: ['files', 'last_scan', 'name', 'size']");
  }
}

TEST(RepositoryQueries, StatsCountLiveFilesAndCompleteScans) {
  CatalogFixture fx;
  const auto d = fx.add_drive("/mnt/s");
  fx.add_scan(d, "complete", 100);
  fx.add_scan(d, "complete", 300);
  // The latest scan of the three, but it failed, so the expected time of the last completed scan
  // is 300 and not 900.
  fx.add_scan(d, "failed", 900);
  // The sizes show which rows are counted: 5 + 7 + 11 + 13 = 36 over four files, while the removed
  // file would add 1000. Both io_error and error count as errored.
  fx.add_file({.drive_id = d, .size_bytes = 5, .status = "extracted"});
  fx.add_file({.drive_id = d, .size_bytes = 7, .status = "io_error"});
  fx.add_file({.drive_id = d, .size_bytes = 11, .status = "error"});
  fx.add_file({.drive_id = d, .size_bytes = 13, .status = "skipped"});
  fx.add_file({.drive_id = d, .size_bytes = 1000, .status = "removed"});
  const auto stats = *get_repository_stats(fx.conn(), d);
  EXPECT_EQ(stats.repository_id, d);
  EXPECT_EQ(stats.total_files, 4);
  EXPECT_EQ(stats.total_size_bytes, 36);
  EXPECT_EQ(stats.last_completed_scan_at, 300);
  EXPECT_EQ(stats.extracted_files, 1);
  EXPECT_EQ(stats.errored_files, 2);
  EXPECT_EQ(stats.skipped_files, 1);
  EXPECT_FALSE(get_repository_stats(fx.conn(), 77));
}

// The status comes from two facts: a connected repository is ONLINE, a disconnected one is OFFLINE
// if it was seen before and MISSING if it was not.
TEST(RepositoryQueries, PresenceRecordAndStatus) {
  CatalogFixture fx;
  const auto seen = fx.add_drive("/mnt/seen", "b");
  const auto never = fx.add_drive("/mnt/never", "a");
  const auto online = fx.add_drive("/mnt/online", "c");
  update_repository_presence(fx.conn(), seen, true, "Seen Disk");
  const auto first_seen = fx.conn().scalar("SELECT last_seen_at FROM drives WHERE id = ?", {seen});
  // No volume name is passed this time, and the stored "Seen Disk" must survive that.
  update_repository_presence(fx.conn(), seen, false);
  update_repository_presence(fx.conn(), never, false);
  update_repository_presence(fx.conn(), online, true);

  EXPECT_EQ(repository_status(fx.conn(), seen), "OFFLINE");
  EXPECT_EQ(repository_status(fx.conn(), never), "MISSING");
  EXPECT_EQ(repository_status(fx.conn(), online), "ONLINE");
  const auto row = *get_repository(fx.conn(), seen);
  EXPECT_EQ(row.last_seen_at, first_seen.get<std::int64_t>());  // kept when disconnected
  EXPECT_EQ(row.volume_name, "Seen Disk");

  // The labels are b, a and c, so neither name order nor id order gives the expected list; the
  // status ranks first, from ONLINE through OFFLINE to MISSING.
  const auto listed = list_repositories_with_status(fx.conn());
  EXPECT_EQ(ids(listed), (std::vector<std::int64_t>{online, seen, never}));
  EXPECT_EQ(listed[0].status, "ONLINE");
  EXPECT_EQ(listed[1].status, "OFFLINE");
  EXPECT_EQ(listed[2].status, "MISSING");
  // The count covers all three rows, including the two already disconnected. The online one turns
  // OFFLINE and not MISSING because it has been seen.
  EXPECT_EQ(mark_all_repositories_disconnected(fx.conn()), 3);
  EXPECT_EQ(repository_status(fx.conn(), online), "OFFLINE");
}

// Each column is filled on its own: the first call stores the serial number, the second adds the
// volume id but cannot change the serial, and the third cannot change the volume id. A nullopt
// leaves its column as it is.
TEST(RepositoryQueries, DriveIdentityIsFilledOnceAndNeverReplaced) {
  CatalogFixture fx;
  const auto d = fx.add_drive("/mnt/id");
  update_drive_identity(fx.conn(), d, std::nullopt, "1234ABCD");
  update_drive_identity(fx.conn(), d, "\\\\?\\Volume{one}\\", "FFFF0000");
  update_drive_identity(fx.conn(), d, "\\\\?\\Volume{two}\\", std::nullopt);
  const auto row = *get_repository(fx.conn(), d);
  EXPECT_EQ(row.volume_uuid, "\\\\?\\Volume{one}\\");
  EXPECT_EQ(row.serial_number, "1234ABCD");
}

TEST(RepositoryQueries, RelocateRebasesOnlyThisDrivesPaths) {
  CatalogFixture fx;
  const auto e = fx.add_drive("E:\\");
  const auto other = fx.add_drive("G:\\");
  const auto scan = fx.add_scan(e);
  const auto a = fx.add_file({.drive_id = e, .path = "E:\\Photos\\a.jpg"});
  const auto b = fx.add_file({.drive_id = e, .path = "E:\\Docs\\b.txt"});
  // The same path text under another drive shows that rows are picked by drive id and not by path
  // prefix alone.
  const auto foreign = fx.add_file({.drive_id = other, .path = "E:\\Photos\\a.jpg"});
  // The result is the number of file rows rewritten, here a and b.
  EXPECT_EQ(relocate_drive(fx.conn(), e, "F:\\"), 2);
  const auto path = [&](std::int64_t id) {
    return fx.conn().scalar("SELECT path FROM files WHERE id = ?", {id});
  };
  EXPECT_EQ(path(a), "F:\\Photos\\a.jpg");
  EXPECT_EQ(path(b), "F:\\Docs\\b.txt");
  EXPECT_EQ(path(foreign), "E:\\Photos\\a.jpg");
  EXPECT_EQ(get_repository(fx.conn(), e)->root_path, "F:\\");
  // A scan records the root it ran on, so relocating the drive leaves it unchanged.
  EXPECT_EQ(fx.conn().scalar("SELECT root_path FROM scans WHERE id = ?", {scan}), "E:\\");
  EXPECT_FALSE(fx.conn().in_transaction());
}

TEST(RepositoryQueries, RelocateRollsBackOnFailure) {
  CatalogFixture fx;
  const auto e = fx.add_drive("/old");
  const auto f = fx.add_file({.drive_id = e, .path = "/old/x.txt"});
  fx.add_file({.drive_id = e, .path = "/new/x.txt"});  // re-basing collides with this row
  // Moving /old/x.txt to /new/x.txt would give this drive two rows with one path, which the
  // database refuses. The file path and the mount path must then both keep their old values, since
  // one without the other would leave files outside their drive's root.
  EXPECT_THROW(relocate_drive(fx.conn(), e, "/new"), SqliteError);
  EXPECT_EQ(fx.conn().scalar("SELECT path FROM files WHERE id = ?", {f}), "/old/x.txt");
  EXPECT_EQ(fx.conn().scalar("SELECT mount_path FROM drives WHERE id = ?", {e}), "/old");
}

// Group members are listed whatever their file status or drive status, so a removed file on a
// missing drive still appears beside the one asked for.
TEST(RepositoryQueries, FileDetailListsEveryGroupMemberWithStatus) {
  CatalogFixture fx;
  const auto home = fx.add_drive("/home-disk", "Home");
  const auto away = fx.add_drive("/away", "");
  update_repository_presence(fx.conn(), home, true);
  const auto a = fx.add_file({.drive_id = home, .path = "/home-disk/a.jpg"});
  const auto b = fx.add_file({.drive_id = away, .path = "/away/b.jpg", .status = "removed"});
  const auto group = fx.add_group("digest", {a, b});
  fx.add_meta(a, Json{{"title", "A title"}});

  const auto detail = server::to_json(*get_file_detail(fx.conn(), a));
  std::vector<std::string> keys;
  for (const auto& item : detail.items()) keys.push_back(item.key());
  // Comparing the keys as a list fixes their order in the JSON as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "repository", "metadata", "duplicates",
                                            "preview_state"}));
  EXPECT_EQ(detail["file"]["path"], "/home-disk/a.jpg");
  EXPECT_EQ(detail["repository"]["name"], "Home");
  EXPECT_EQ(detail["metadata"]["title"], "A title");
  EXPECT_TRUE(detail["preview_state"].is_null());
  const auto& dup = detail["duplicates"];
  EXPECT_EQ(dup["duplicate_group_id"], group);
  ASSERT_EQ(dup["members"].size(), 2u);
  EXPECT_EQ(dup["members"][0]["repository_status"], "ONLINE");
  EXPECT_EQ(dup["members"][1]["status"], "removed");
  // This drive has an empty label, so its root path stands in as the name. Its presence was not
  // recorded, hence MISSING.
  EXPECT_EQ(dup["members"][1]["repository_name"], "/away");
  EXPECT_EQ(dup["members"][1]["repository_status"], "MISSING");

  // The reverse of the first file: it has a preview row but no group and no metadata, so those two
  // parts must be null and not empty objects.
  const auto c = fx.add_file({.drive_id = away, .path = "/away/c.txt"});
  fx.conn().execute(
      "INSERT INTO preview_state (file_id, state, engine, retry_count) VALUES (?, 'ready', 'vips', "
      "0)",
      {c});
  fx.conn().commit();
  const auto plain = server::to_json(*get_file_detail(fx.conn(), c));
  EXPECT_TRUE(plain["duplicates"].is_null());
  EXPECT_TRUE(plain["metadata"].is_null());
  EXPECT_EQ(plain["preview_state"]["state"], "ready");
  EXPECT_FALSE(get_file_detail(fx.conn(), 12345));

  // A catalog without this table must still give the file detail, with a null preview state and no
  // SQL error.
  fx.conn().execute_script("DROP TABLE preview_state");
  EXPECT_TRUE(server::to_json(*get_file_detail(fx.conn(), c))["preview_state"].is_null());
}

// Regression: a member whose drive row is gone was listed with a null name and a MISSING status.
TEST(RepositoryQueries, FileDetailLeavesOutMembersWhoseDriveRowIsGone) {
  CatalogFixture fx;
  const auto kept = fx.add_drive("/kept", "Kept");
  const auto gone = fx.add_drive("/gone", "Gone");
  const auto a = fx.add_file({.drive_id = kept, .path = "/kept/a.jpg"});
  const auto b = fx.add_file({.drive_id = gone, .path = "/gone/b.jpg"});
  const auto c = fx.add_file({.drive_id = kept, .path = "/kept/c.jpg", .status = "removed"});
  fx.add_group("digest", {a, b, c});
  fx.conn().execute_script("PRAGMA foreign_keys = OFF; DELETE FROM drives WHERE id = " +
                           std::to_string(gone) + "; PRAGMA foreign_keys = ON;");

  // Asking from b as well shows that a file on the lost drive still has a detail, yet is left out
  // of its own group. The removed file c stays, because its drive row exists.
  for (const auto id : {a, b}) {
    SCOPED_TRACE(id);
    const auto members = server::to_json(*get_file_detail(fx.conn(), id))["duplicates"]["members"];
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]["file_id"], a);
    EXPECT_EQ(members[1]["file_id"], c);
    EXPECT_EQ(members[1]["repository_name"], "Kept");
  }
}

}  // namespace
}  // namespace lumatrove::db
