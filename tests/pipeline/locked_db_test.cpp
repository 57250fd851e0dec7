// Tests of the locked scan connection: grouped commits on an injected clock, commit marks and the
// hand-back after which nothing reaches the connection.
#include "lumatrove/pipeline/locked_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::pipeline {
namespace {

using namespace std::chrono_literals;
using lumatrove::testing::TempDir;

class LockedDbTest : public ::testing::Test {
 protected:
  LockedDbTest() { conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)"); }

  // One file's write and its grouped commit, as a stage does it.
  void write_one(int id) {
    db.with([&](db::Connection& c) { c.execute("INSERT INTO t (id) VALUES (?)", {id}); });
    db.commit_grouped();
  }
  int visible() { return reader.scalar("SELECT count(*) FROM t").get<int>(); }

  TempDir dir;
  db::Connection conn = db::open_db(dir / "c.db");
  db::Connection reader = db::open_db(dir / "c.db");
  std::chrono::steady_clock::time_point now{};
  LockedDb db{conn, [this] { return now; }};
};

TEST_F(LockedDbTest, WithoutAWindowEveryGroupedCommitIsReal) {
  write_one(1);
  EXPECT_EQ(visible(), 1);
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(LockedDbTest, GroupedCommitsWaitForTheirWindow) {
  db.group_commits(200ms);
  write_one(1);
  write_one(2);
  now += 199ms;
  db.flush_due();
  EXPECT_EQ(visible(), 0) << "put off within the window";
  now += 1ms;
  db.flush_due();
  EXPECT_EQ(visible(), 2) << "flushed once the window has passed";

  write_one(3);
  now += 250ms;
  write_one(4);
  EXPECT_EQ(visible(), 4) << "a grouped commit a window after the last one is real";

  write_one(5);
  db.commit_now();
  EXPECT_EQ(visible(), 5);

  write_one(6);
  db.group_commits(0ms);
  EXPECT_EQ(visible(), 6) << "ending the window commits what is pending";
  write_one(7);
  EXPECT_EQ(visible(), 7);
}

TEST_F(LockedDbTest, MarksTellWhenEarlierWritesAreCommitted) {
  db.group_commits(200ms);
  write_one(1);
  const std::uint64_t mark = db.write_mark();
  EXPECT_FALSE(db.wait_committed_for(mark, 0ms));
  write_one(2);
  now += 200ms;
  db.flush_due();
  EXPECT_TRUE(db.wait_committed_for(mark, 0ms));
  EXPECT_TRUE(db.wait_committed_for(db.write_mark(), 0ms));

  write_one(3);
  // A routine that commits by itself makes its writes visible too.
  db.with([](db::Connection& c) { c.commit(); });
  EXPECT_TRUE(db.wait_committed_for(db.write_mark(), 0ms));

  write_one(4);
  db.group_commits(0ms);
  EXPECT_TRUE(db.wait_committed_for(db.write_mark() + 1, 0ms)) << "no window is left to wait for";
}

TEST_F(LockedDbTest, KeptWritesGoInLastAndTogetherWithTheCommit) {
  db.group_commits(200ms);
  std::vector<int> order;
  auto keep = [&](int id) {
    db.defer(1, [&order, id](db::Connection& c) {
      order.push_back(id);
      c.execute("INSERT INTO t (id) VALUES (?)", {id});
    });
  };
  auto keep_keyed = [&](int id) {
    db.defer_keyed(id, 1, [&order, id](db::Connection& c) {
      order.push_back(id);
      c.execute("INSERT INTO t (id) VALUES (?)", {id});
    });
  };
  write_one(1);
  keep_keyed(31);
  keep(10);
  keep_keyed(30);
  keep(11);
  write_one(2);  // written after the kept rows were handed over, still before them
  now += 200ms;
  EXPECT_TRUE(order.empty());
  db.flush_due();
  EXPECT_EQ(order, (std::vector<int>{10, 11, 30, 31})) << "the keyed ones last, by key";
  EXPECT_EQ(visible(), 6);

  // A routine that commits by itself runs them first; until then nothing counts as committed.
  keep(12);
  write_one(3);
  db.with([](db::Connection& c) { c.commit(); });
  EXPECT_FALSE(db.wait_committed_for(db.write_mark(), 0ms));
  db.with([&](db::Connection& c) {
    db.write_deferred();
    c.commit();
  });
  EXPECT_EQ(visible(), 8);
  EXPECT_TRUE(db.wait_committed_for(db.write_mark(), 0ms));

  // Past the budget the next grouped commit is real, window or not.
  write_one(4);
  db.defer(LockedDb::kDeferBudgetBytes,
           [](db::Connection& c) { c.execute("INSERT INTO t (id) VALUES (13)"); });
  write_one(5);
  EXPECT_EQ(visible(), 11);
}

TEST_F(LockedDbTest, AFailingKeptWriteRollsTheWholeGroupBack) {
  db.group_commits(200ms);
  write_one(1);
  db.defer(1, [](db::Connection& c) { c.execute("INSERT INTO t (id) VALUES (1)"); });  // clash
  db.defer(1, [](db::Connection& c) { c.execute("INSERT INTO t (id) VALUES (20)"); });
  now += 200ms;
  EXPECT_THROW(db.commit_grouped(), db::SqliteError);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(visible(), 0) << "neither the file's row nor its kept rows";
  write_one(2);
  db.commit_now();
  EXPECT_EQ(visible(), 1) << "the failed writes are not run again";
}

TEST_F(LockedDbTest, RetiringCommitsWhatIsPutOffAndLocksTheConnectionAway) {
  db.group_commits(200ms);
  write_one(1);
  db.retire();
  EXPECT_EQ(visible(), 1);
  EXPECT_TRUE(db.retired());
  bool ran = false;
  EXPECT_THROW(db.with([&](db::Connection&) { ran = true; }), RuntimeError);
  EXPECT_FALSE(ran);
  EXPECT_THROW(db.flush_due(), RuntimeError);
  EXPECT_THROW(db.commit_grouped(), RuntimeError);
  conn.close();
  db.retire();  // a second hand-back does nothing, even with the connection gone
}

}  // namespace
}  // namespace lumatrove::pipeline
