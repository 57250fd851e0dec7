// Tests of closing scan rows left live by a process that ended.
#include "lumatrove/db/scan_repair.h"

#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;

TEST(ReconcileInterruptedScans, ClosesRunningAndPausedScansWithTheirCounts) {
  CatalogFixture cat;
  const std::int64_t done = cat.add_scan(0, "complete");
  const std::int64_t running = cat.add_scan(0, "running");
  const std::int64_t paused = cat.add_scan(0, "paused");
  // Both files belong to the running scan. The paused scan gets none, so the derived count is
  // checked for a scan with files and for one without.
  for (int i = 0; i < 2; ++i) {
    FileSpec spec;
    spec.scan_id = running;
    spec.status = "extracted";
    cat.add_file(spec);
  }

  EXPECT_EQ(reconcile_interrupted_scans(cat.conn()), 2);
  for (const std::int64_t id : {running, paused}) {
    SCOPED_TRACE(id);
    // The row is dereferenced at once, as the repair updates scans and does not delete them.
    const Row row = *cat.conn().query_one(
        "SELECT status, error_summary, completed_at, files_discovered FROM scans WHERE id = ?",
        {id});
    EXPECT_EQ(row["status"], "interrupted");
    EXPECT_EQ(row["error_summary"], INTERRUPTED_SCAN_SUMMARY);
    EXPECT_TRUE(row["completed_at"].is_null());
    // The count comes from the file rows: 2 for the running scan and 0, not null, for the paused
    // one.
    EXPECT_EQ(row["files_discovered"], id == running ? 2 : 0);
  }
  EXPECT_EQ(cat.conn().scalar("SELECT status FROM scans WHERE id = ?", {done}), "complete");
  // Nothing is running or paused any more, so a second call reports 0 rows.
  EXPECT_EQ(reconcile_interrupted_scans(cat.conn()), 0);
}

}  // namespace
}  // namespace lumatrove::db
