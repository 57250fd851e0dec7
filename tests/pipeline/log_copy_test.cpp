// Tests of the scan's log copying: a copy finished under the scan's lock lets the log start over,
// which a passive copy behind a busy writer never does.
#include "lumatrove/pipeline/log_copy.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "lumatrove/db/connection.h"
#include "lumatrove/pipeline/locked_db.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::pipeline {
namespace {

using lumatrove::testing::TempDir;

class LogCopyTest : public ::testing::Test {
 protected:
  LogCopyTest() {
    conn.execute("PRAGMA wal_autocheckpoint = 0");  // as during a scan: the copier copies
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)");
  }

  // `n` rows of 4 KiB in one transaction, left open: a stage's writes before their commit.
  void write_rows(int n) {
    db.with([&](db::Connection& c) {
      for (int i = 0; i < n; ++i) {
        c.execute("INSERT INTO t (body) VALUES (zeroblob(4096))");
      }
    });
  }
  std::int64_t rows_seen_by(db::Connection& c) {
    return c.scalar("SELECT count(*) FROM t").get<std::int64_t>();
  }

  TempDir dir;
  db::Connection conn = db::open_db(dir / "c.db");
  db::Connection copier = db::Connection::open((dir / "c.db").string(), SQLITE_OPEN_READWRITE);
  LockedDb db{conn};
};

TEST_F(LogCopyTest, CopyToTheEndCommitsAndLetsTheLogStartOver) {
  for (int round = 0; round < 5; ++round) {
    write_rows(100);
    db.commit_now();
  }
  write_rows(50);  // still open: the copy commits it first
  const LogCopy before = copy_log(copier);
  EXPECT_GT(before.log_frames, 500);

  const LogCopy full = copy_log_to_end(db, copier);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_GT(full.log_frames, before.log_frames);
  EXPECT_EQ(full.copied_frames, full.log_frames);
  EXPECT_EQ(rows_seen_by(copier), 550);

  // The next write starts the log over: it holds only that write's frames.
  write_rows(1);
  db.commit_now();
  const LogCopy after = copy_log(copier);
  EXPECT_LT(after.log_frames, 10);
  EXPECT_EQ(rows_seen_by(copier), 551);
}

TEST_F(LogCopyTest, AReaderOnAnOlderSnapshotKeepsTheLogUntilALaterCopy) {
  write_rows(100);
  db.commit_now();
  db::Connection reader = db::open_db(dir / "c.db");
  reader.execute("BEGIN");
  EXPECT_EQ(rows_seen_by(reader), 100);  // holds this snapshot
  write_rows(100);

  const LogCopy held = copy_log_to_end(db, copier);
  EXPECT_LT(held.copied_frames, held.log_frames);
  write_rows(1);
  db.commit_now();
  EXPECT_GT(copy_log(copier).log_frames, held.log_frames);  // no start-over past the reader

  reader.execute("COMMIT");
  EXPECT_EQ(copy_log_to_end(db, copier).copied_frames, copy_log(copier).log_frames);
  write_rows(1);
  db.commit_now();
  EXPECT_LT(copy_log(copier).log_frames, 10);
  EXPECT_EQ(rows_seen_by(copier), 202);
}

TEST_F(LogCopyTest, ACatalogWithoutAWriteAheadLogCopiesNothing) {
  TempDir other;
  db::Connection plain =
      db::Connection::open((other / "p.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  plain.execute("PRAGMA journal_mode = DELETE");
  plain.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(copy_log(plain).log_frames, -1);  // never reaches the restart limit
}

}  // namespace
}  // namespace lumatrove::pipeline
