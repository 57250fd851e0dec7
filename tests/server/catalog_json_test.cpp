// The catalog records' JSON forms are exactly the rows the catalog holds, read as column mappings:
// the same keys in the same order, null where the column is NULL, integers where it holds one.
#include "lumatrove/server/catalog_json.h"

#include <gtest/gtest.h>

#include "lumatrove/db/duplicate_queries.h"
#include "lumatrove/db/repository_queries.h"
#include "lumatrove/db/search_route_queries.h"
#include "lumatrove/util/json.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::server {
namespace {

using testing::CatalogFixture;

// Drives covering the nullable columns both ways: a bare one, one described and seen, one with
// live files and complete scans.
struct RepositoryCatalog {
  // Three drives go in through one connection, in the order bare, described, busy, and the single
  // commit closes the lot. The tests compare against rows read back from the catalog, so adding a
  // column here needs no new expected text, except in the stats test, which spells out the numbers
  // of the busy drive.
  RepositoryCatalog() {
    bare = fx.add_drive("/mnt/bare");
    described = fx.add_drive("/mnt/described", "Label");
    db::RepositoryMetadata metadata;
    metadata.display_name = "Holiday disk";
    // Empty text rather than an absent value. No test names the expected result: the record has to
    // agree with whatever the view shows for this drive.
    metadata.description = "";
    metadata.image_path = "/icons/1.png";
    db::update_repository_metadata(fx.conn(), described, metadata);
    db::update_drive_identity(fx.conn(), described, "uuid-1", "SERIAL");
    db::update_repository_presence(fx.conn(), described, true, "DISK");
    busy = fx.add_drive("/mnt/busy", "busy");
    // This one scan supplies both scan times in the stats of the busy drive, because it is its
    // only scan and it is complete.
    fx.add_scan(busy, "complete", 1700000500);
    // Sizes 7 and 9 add up to the 16 bytes the stats test expects, and the two statuses give it
    // one extracted and one errored file.
    fx.add_file({.drive_id = busy, .size_bytes = 7, .status = "extracted"});
    fx.add_file({.drive_id = busy, .size_bytes = 9, .status = "error"});
    fx.conn().execute("UPDATE drives SET total_bytes = 4096, filesystem = 'ext4' WHERE id = ?",
                      {busy});
    fx.conn().commit();
  }
  // The result is dereferenced unchecked, so the id must name a repository the view holds.
  Json view_row(std::int64_t id) {
    return *fx.conn().query_one("SELECT * FROM repositories WHERE repository_id = ?", {id});
  }

  CatalogFixture fx;
  // Zero only until the constructor body stores the ids from add_drive. The fixture is declared
  // above them, so it is ready by then.
  std::int64_t bare = 0, described = 0, busy = 0;
};

TEST(CatalogJson, RepositoryIsTheViewRowExactly) {
  RepositoryCatalog cat;
  for (const std::int64_t id : {cat.bare, cat.described, cat.busy}) {
    SCOPED_TRACE(id);
    // Comparing the dumped text is stricter than comparing values: a key in another place, or 1
    // written as 1.0, makes the strings differ.
    EXPECT_EQ(to_json(*db::get_repository(cat.fx.conn(), id)).dump(), cat.view_row(id).dump());
  }
}

TEST(CatalogJson, RepositoryWithStatusDropsTheFlagAndEndsWithTheStatus) {
  RepositoryCatalog cat;
  const auto listed = db::list_repositories_with_status(cat.fx.conn());
  // An assertion that stops the test, since the first element is read by index below.
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& row : listed) {
    SCOPED_TRACE(row.repository.repository_id);
    Json expected = cat.view_row(row.repository.repository_id);
    // The expected object is the view row with one key taken out and one put in. A key that is new
    // to the object goes to the end, so the record must write its status last.
    expected.erase("is_connected");
    // Copied from the row under test, so the loop proves only where the status stands and how it
    // is spelled. The literal after the loop is what ties one status to a known value.
    expected["status"] = row.status;
    EXPECT_EQ(to_json(row).dump(), expected.dump());
  }
  EXPECT_EQ(listed[0].status, "ONLINE");
}

TEST(CatalogJson, RepositoryStatsKeepTheirKeysAndNulls) {
  RepositoryCatalog cat;
  // The whole text is spelled out, which fixes the key order as well as the numbers: 2 files, 7 +
  // 9 = 16 bytes, one extracted, one errored, none skipped.
  EXPECT_EQ(to_json(*db::get_repository_stats(cat.fx.conn(), cat.busy)).dump(),
            "{\"repository_id\":" + std::to_string(cat.busy) +
                ",\"total_files\":2,\"total_size_bytes\":16,\"last_scan_time\":1700000500,"
                "\"last_completed_scan_at\":1700000500,\"extracted_files\":1,"
                "\"errored_files\":1,\"skipped_files\":0}");
  const Json bare = to_json(*db::get_repository_stats(cat.fx.conn(), cat.bare));
  // The bare drive has no scan and no file. Its scan times are null, but its total size is 0, so a
  // sum over nothing must not come out as null.
  EXPECT_TRUE(bare["last_scan_time"].is_null());
  EXPECT_TRUE(bare["last_completed_scan_at"].is_null());
  EXPECT_EQ(bare["total_size_bytes"], 0);
}

// The file and its metadata keep every column as stored: the catalog's column order, integers,
// reals, texts and blobs as they are.
TEST(CatalogJson, FileDetailKeepsEveryStoredColumnAsItIs) {
  RepositoryCatalog cat;
  const auto file = cat.fx.add_file({.drive_id = cat.described, .path = "/mnt/described/a.jpg"});
  // The values mix types on purpose of the checks below: a text, a real that happens to be whole
  // (1.0), a real with a fraction and an integer.
  cat.fx.add_meta(
      file, Json{{"title", "A"}, {"confidence", 1.0}, {"gps_lat", 48.5}, {"duration_secs", 12}});
  // A blob of two bytes, the first of them zero, so a conversion that treated it as
  // zero-terminated text would lose its content.
  cat.fx.conn().execute("UPDATE file_metadata SET archive_member_list = x'0001' WHERE file_id = ?",
                        {file});
  cat.fx.conn().commit();
  const Json detail = to_json(*db::get_file_detail(cat.fx.conn(), file));
  EXPECT_EQ(detail["file"].dump(),
            cat.fx.conn().query_one("SELECT * FROM files WHERE id = ?", {file})->dump());
  EXPECT_EQ(detail["metadata"],
            *cat.fx.conn().query_one("SELECT * FROM file_metadata WHERE file_id = ?", {file}));
  // Equality of JSON values takes 1 and 1.0 for the same number, so the comparison above would not
  // notice a real turned into an integer. The dumped text does.
  EXPECT_EQ(detail["metadata"]["confidence"].dump(), "1.0");
  EXPECT_EQ(detail["repository"].dump(), cat.view_row(cat.described).dump());
}

// Returns the keys in the order the object iterates them, so comparing the result with a vector
// checks order and completeness at once. It looks at one level only, which is why nested objects
// are passed in separately.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(CatalogJson, ScansKeepTheirKeysInOrderWithNullsWhereUnset) {
  RepositoryCatalog cat;
  const auto scan = cat.fx.add_scan(cat.bare, "running");
  // The filter leaves only the scan just added, and at(0) throws if the list is empty instead of
  // reading past its end.
  const Json listed = to_json(db::list_scans(cat.fx.conn(), {.repository_id = cat.bare}).at(0));
  EXPECT_EQ(keys_of(listed),
            (std::vector<std::string>{"scan_id",          "repository_id",
                                      "root_path",        "status",
                                      "started_at",       "completed_at",
                                      "paused_at",        "files_discovered",
                                      "files_hashed",     "files_extracted",
                                      "files_errored",    "files_unchanged",
                                      "error_summary",    "repository_display_name",
                                      "repository_name",  "repository_root_path",
                                      "files_not_read",   "files_timed_out",
                                      "files_retry_next", "files_skipped",
                                      "files_missing"}));
  EXPECT_EQ(listed["scan_id"], scan);
  EXPECT_TRUE(listed["completed_at"].is_null());
  EXPECT_EQ(listed["files_discovered"], 0);  // the column's default
  // The drive was added without a label, so the name shown is its mount path.
  EXPECT_EQ(listed["repository_display_name"], "/mnt/bare");

  const Json detail = to_json(*db::get_scan_detail(cat.fx.conn(), scan));
  EXPECT_EQ(keys_of(detail), (std::vector<std::string>{"scan", "counts"}));
  // The detail's scan differs from the listed one: it adds the walk path, the configuration and
  // the repository's location and type, while unchanged, skipped and missing files are found under
  // the counts instead.
  EXPECT_EQ(keys_of(detail["scan"]),
            (std::vector<std::string>{
                "scan_id",         "repository_id",        "root_path",
                "status",          "started_at",           "completed_at",
                "paused_at",       "files_discovered",     "files_hashed",
                "files_extracted", "files_errored",        "error_summary",
                "last_walk_path",  "config_json",          "repository_display_name",
                "repository_name", "repository_root_path", "repository_physical_location",
                "repository_type", "files_not_read",       "files_timed_out",
                "files_retry_next"}));
  EXPECT_EQ(keys_of(detail["counts"]),
            (std::vector<std::string>{"discovered", "classified", "hashed", "extracted", "errored",
                                      "skipped", "duplicate_groups", "unchanged", "extracted_now",
                                      "timed_out", "retry_next", "files_missing"}));
  EXPECT_EQ(detail["scan"]["repository_type"], "OTHER");
}

TEST(CatalogJson, DuplicateGroupDetailIsTheStoredGroupRowThenItsLiveFacts) {
  CatalogFixture fx;
  const auto gone = fx.add_drive("/mnt/gone");
  const auto a = fx.add_file({.path = "/vol/a.jpg", .size_bytes = 10, .mime_type = "image/jpeg"});
  const auto b = fx.add_file({.drive_id = gone, .path = "/mnt/gone/b.jpg", .size_bytes = 10});
  const auto c = fx.add_file({.path = "/vol/c.jpg", .size_bytes = 10, .status = "removed"});
  const auto group = fx.add_group("abc", {a, b, c});
  // A stored NULL must reach the record as null, even though the live count beside it is known.
  fx.conn().execute("UPDATE duplicate_groups SET member_count = NULL WHERE id = ?", {group});
  fx.conn().commit();
  fx.conn().execute("PRAGMA foreign_keys = OFF");
  fx.conn().execute("DELETE FROM drives WHERE id = ?", {gone});
  fx.conn().commit();

  const Json detail = to_json(*db::get_duplicate_group_detail(fx.conn(), group));
  Json expected = *fx.conn().query_one("SELECT * FROM duplicate_groups WHERE id = ?", {group});
  expected["is_partial_hash"] = false;
  // Files a and b are live and c is removed, so 2 members count. At 10 bytes each they take 2 * 10
  // = 20 bytes, of which one copy, 10 bytes, is wasted.
  expected["live_member_count"] = 2;
  expected["wasted_bytes"] = 10;
  expected["confirmed"] = true;
  expected["live_size_bytes"] = 20;
  EXPECT_EQ(detail["group"].dump(), expected.dump());
  // The left join keeps b, whose drive no longer exists, and there is no filter on status, so the
  // removed c is listed although it is not counted as live.
  const Json members = fx.conn().query(
      "SELECT f.id AS file_id, f.path AS path, f.filename AS filename, f.size_bytes AS size_bytes,"
      " f.mime_type AS mime_type, f.status AS status, f.modified_at AS modified_at,"
      " f.drive_id AS repository_id,"
      " COALESCE(d.display_name, d.label, d.mount_path) AS repository_name"
      " FROM files f LEFT JOIN drives d ON d.id = f.drive_id"
      " WHERE f.duplicate_group_id = ? ORDER BY f.path, f.id",
      {group});
  EXPECT_EQ(detail["members"].dump(), members.dump());
  // Members are ordered by path, and "/mnt/gone/b.jpg" sorts before both "/vol" paths, so index 0
  // is b.
  EXPECT_TRUE(detail["members"][0]["repository_name"].is_null()) << "its drive row is gone";
}

TEST(CatalogJson, SearchRouteRowIsItsSelectRowWithoutTheDrivesPresence) {
  CatalogFixture fx;
  const auto plain = fx.add_file({.path = "/vol/plain.bin"});
  const auto typed = fx.add_file({.path = "/vol/a.txt", .mime_type = "text/plain"});
  fx.add_group("abc", {typed, fx.add_file({.path = "/vol/b.txt"})});
  // The plain file now has no modification time, type or group, while the typed one has a type and
  // a group, so both forms of the nullable columns are compared.
  fx.conn().execute("UPDATE files SET modified_at = NULL WHERE id = ?", {plain});
  // With no WHERE clause this reaches every drive, whichever one the two files were placed on.
  fx.conn().execute("UPDATE drives SET display_name = 'Shelf', image_path = '/i.png'");
  fx.conn().commit();
  const auto rows = db::fetch_search_route_rows(fx.conn(), {plain, typed}, {});
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& [id, row] : rows) {
    SCOPED_TRACE(id);
    // The aliases and their order define the expected keys. No column about the drive's presence
    // is selected, so a record that wrote one would fail the comparison.
    Json expected = *fx.conn().query_one(
        "SELECT f.id AS file_id, f.filename AS filename, f.path AS path, "
        "f.size_bytes AS size_bytes, f.mime_type AS mime_type, f.status AS status, "
        "f.modified_at AS modified_at, f.duplicate_group_id AS duplicate_group_id, "
        "d.id AS repository_id, d.display_name AS repo_display_name, "
        "d.physical_location AS repo_location, d.repository_type AS repo_type, "
        "d.mount_path AS repo_root_path, d.image_path AS image_path "
        "FROM files f JOIN drives d ON d.id = f.drive_id WHERE f.id = ?",
        {id});
    EXPECT_EQ(to_json(row).dump(), expected.dump());
  }
}

}  // namespace
}  // namespace lumatrove::server
