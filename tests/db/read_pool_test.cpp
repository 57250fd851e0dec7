// Tests of the pools of read connections and the concurrent runner.
#include "lumatrove/db/read_pool.h"
#include "lumatrove/util/json.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace lumatrove::db {
namespace {

using lumatrove::testing::TempDir;

// A small database with a rollback journal holding `rows` rows, closed again.
void write_database(const std::filesystem::path& path, int rows) {
  Connection conn = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  conn.execute_script("CREATE TABLE t (x INTEGER)");
  for (int i = 0; i < rows; ++i) conn.execute("INSERT INTO t (x) VALUES (?)", {i});
  conn.commit();
}

Json rows_seen(const Connection& conn) {
  auto pool = ReadPool::for_catalog(conn);
  if (!pool) return "no pool";
  ReadLease lease = pool->lease(2);
  return lease.at(1).scalar("SELECT count(*) FROM t");
}

TEST(ReadPool, AFileReplacedAtTheSamePathIsReadAfresh) {
  TempDir dir;
  const auto path = dir / "catalog.db";
  write_database(path, 1);
  Connection caller = Connection::open(path, SQLITE_OPEN_READONLY);
  EXPECT_EQ(rows_seen(caller), 1);  // its connections stay idle in the pool
  // Another catalog moved into its place, as a restore does.
  write_database(dir / "restored.db", 3);
  std::filesystem::rename(dir / "restored.db", path);
  EXPECT_EQ(rows_seen(caller), 3);
}

TEST(ReadPool, OnlyCatalogFilesHavePools) {
  TempDir dir;
  const auto path = dir / "catalog.db";
  write_database(path, 1);
  EXPECT_EQ(rows_seen(Connection::open(path, SQLITE_OPEN_READONLY)), 1);
  EXPECT_EQ(rows_seen(open_db_uri_readonly(read_only_uri(path), 100)), "no pool");
  Connection gone = Connection::open(dir / "gone.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  std::filesystem::remove(dir / "gone.db");
  EXPECT_EQ(rows_seen(gone), "no pool");
}

// Connections idle past the pool's limit are closed without anyone asking; one given back just
// now stays for the next caller.
TEST(ReadPool, ConnectionsIdlePastTheLimitAreClosed) {
  TempDir dir;
  const auto path = dir / "catalog.db";
  write_database(path, 1);
  auto pool = ReadPool::make_private(path.string(), open_reader, 4, std::chrono::milliseconds(200));
  {
    ReadLease lease = pool->lease(3);
    ASSERT_EQ(lease.size(), 3u);
  }
  EXPECT_EQ(pool->idle_count(), 3u);
  EXPECT_EQ(pool->close_idle(std::chrono::steady_clock::now()), 3u);  // still fresh
  Connection kept = pool->check_out();
  lumatrove::testing::wait_until([&] { return pool->open_count() <= 1; },
                                 std::chrono::seconds(5));
  EXPECT_EQ(pool->open_count(), 1u);  // only the one checked out
  EXPECT_EQ(pool->idle_count(), 0u);
  pool->check_in(std::move(kept));
  EXPECT_EQ(pool->idle_count(), 1u);
  EXPECT_EQ(pool->lease(2).size(), 2u);  // the pool opens what it closed again
}

TEST(RunConcurrently, RunsEveryTaskAndRethrowsTheFirstFailureInListOrder) {
  std::atomic<int> ran = 0;
  const std::vector<std::function<void()>> tasks = {
      [&] { ++ran; },
      [&] {
        ++ran;
        throw std::runtime_error("second");
      },
      [&] { ++ran; },
      [&] {
        ++ran;
        throw std::runtime_error("fourth");
      },
  };
  try {
    run_concurrently(tasks);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(ran, 4);
  run_concurrently({});
}

}  // namespace
}  // namespace lumatrove::db
