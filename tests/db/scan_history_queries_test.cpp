/*
 * Exercises the queries behind the scan history: closing scans that were left live, listing scans
 * with filters, and the detail of one scan. The tests put drives, scans and files into a fixture
 * catalog, call the query and read the result back. List and detail results pass through
 * server::to_json first, so names and order of the JSON members are checked along with the values.
 * Several counters are derived from the file rows that carry a scan's id, so the tests change file
 * rows and expect the counts to follow.
 */
#include "lumatrove/db/scan_history_queries.h"

#include <gtest/gtest.h>

#include "lumatrove/server/catalog_json.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using testing::CatalogFixture;

// The listed scans as the scans route answers them.
std::vector<Row> listed(const std::vector<ScanListEntry>& entries) {
  std::vector<Row> out;
  for (const auto& entry : entries) out.push_back(server::to_json(entry));
  return out;
}

TEST(ScanHistoryQueries, RepairMarksLeftoverScansInterruptedWithDerivedCounters) {
  CatalogFixture fx;
  const auto d = fx.default_drive();
  const auto running = fx.add_scan(d, "running");
  // Two files carry the running scan and none the paused one. The repair has to derive
  // files_discovered from these rows, which gives 2.
  fx.add_file({.scan_id = running, .status = "extracted"});
  fx.add_file({.scan_id = running, .status = "hashed"});
  const auto paused = fx.add_scan(d, "paused");
  const auto done = fx.add_scan(d, "complete", 500);

  EXPECT_EQ(reconcile_interrupted_scans(fx.conn()), 2);
  for (const auto id : {running, paused}) {
    const auto row = *fx.conn().query_one(
        "SELECT status, error_summary, completed_at, files_discovered FROM scans WHERE id = ?",
        {id});
    EXPECT_EQ(row["status"], "interrupted");
    EXPECT_EQ(row["error_summary"], kInterruptedScanSummary);
    // The end time stays null because the scan did not finish, even though its row is now closed.
    EXPECT_TRUE(row["completed_at"].is_null());
  }
  EXPECT_EQ(fx.conn().scalar("SELECT files_discovered FROM scans WHERE id = ?", {running}), 2);
  EXPECT_EQ(fx.conn().scalar("SELECT status FROM scans WHERE id = ?", {done}), "complete");
  // The first call left no running or paused row, so a repeated call changes nothing.
  EXPECT_EQ(reconcile_interrupted_scans(fx.conn()), 0);
}

TEST(ScanHistoryQueries, RepairLeavesScansAloneWhileAScanIsLive) {
  CatalogFixture fx;
  const auto live = fx.add_scan(0, "running");
  // The callback tells whether a scan is live. With true the running row may belong to that scan
  // and must be left alone; with false the same row is repaired.
  EXPECT_EQ(reconcile_interrupted_scans(fx.conn(), [] { return true; }), 0);
  EXPECT_EQ(fx.conn().scalar("SELECT status FROM scans WHERE id = ?", {live}), "running");
  EXPECT_EQ(reconcile_interrupted_scans(fx.conn(), [] { return false; }), 1);
}

TEST(ScanHistoryQueries, ListFiltersOrdersAndCountsLive) {
  CatalogFixture fx;
  const auto d = fx.add_drive("/mnt/list", "Label");
  const auto other = fx.add_drive("/mnt/other");
  const auto first = fx.add_scan(d, "complete", 10);
  const auto second = fx.add_scan(d, "failed");
  const auto elsewhere = fx.add_scan(other, "complete", 10);
  fx.conn().execute("UPDATE scans SET started_at = 1000");  // the same second for all
  fx.conn().commit();
  // One skipped and two removed files for the second scan should give files_skipped 1 and
  // files_missing 2.
  fx.add_file({.drive_id = d, .scan_id = second, .status = "skipped"});
  fx.add_file({.drive_id = d, .scan_id = second, .status = "removed"});
  fx.add_file({.drive_id = d, .scan_id = second, .status = "removed"});

  auto rows = listed(list_scans(fx.conn()));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["scan_id"], elsewhere);
  // The limit must apply after the repository filter. The other way round, the newest scan of the
  // other drive would take the single place and the list would be empty.
  rows = listed(list_scans(fx.conn(), {.limit = 1, .repository_id = d}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["scan_id"], second);  // same second: the higher id
  EXPECT_EQ(rows[0]["files_skipped"], 1);
  EXPECT_EQ(rows[0]["files_missing"], 2);
  EXPECT_EQ(rows[0]["repository_display_name"], "Label");
  EXPECT_EQ(rows[0]["repository_root_path"], "/mnt/list");
  // The JSON keeps its members in order, and this counter has to be the last one.
  EXPECT_EQ(std::prev(rows[0].end()).key(), "files_missing");
  EXPECT_TRUE(list_scans(fx.conn(), {.status = "no-such-status"}).empty());
  rows = listed(list_scans(fx.conn(), {.repository_id = d, .status = "complete"}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["scan_id"], first);
}

TEST(ScanHistoryQueries, DetailCountsOnlyFilesStillCarryingTheScan) {
  CatalogFixture fx;
  const auto d = fx.add_drive("/mnt/detail");
  const auto old_scan = fx.add_scan(d, "complete", 10);
  const auto f = fx.add_file({.drive_id = d, .scan_id = old_scan, .path = "/mnt/detail/a"});
  auto detail = server::to_json(*get_scan_detail(fx.conn(), old_scan));
  EXPECT_EQ(detail["counts"]["discovered"], 1);
  EXPECT_EQ(detail["scan"]["repository_type"], "OTHER");
  EXPECT_EQ(std::prev(detail["counts"].end()).key(), "files_missing");

  const auto new_scan = fx.add_scan(d, "complete", 20);
  // Moving the file to the newer scan is what empties the older scan's counts. The file is not
  // reported as missing there, since its status is not removed.
  fx.conn().execute("UPDATE files SET scan_id = ? WHERE id = ?", {new_scan, f});
  fx.conn().commit();
  detail = server::to_json(*get_scan_detail(fx.conn(), old_scan));
  EXPECT_EQ(detail["counts"]["discovered"], 0);
  EXPECT_EQ(detail["counts"]["files_missing"], 0);
  // An unknown scan id gives an empty optional, not an error.
  EXPECT_FALSE(get_scan_detail(fx.conn(), 999));
}

}  // namespace
}  // namespace lumatrove::db
