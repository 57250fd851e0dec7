/*
 * Checks the SQLite store that keeps benchmark runs and their case results. Tests open a database
 * in a temporary folder, record runs from hand-made case records and read them back through the
 * queries. Others cover the default location, file permissions, read-only opening and the text of
 * open errors. Reads go by run id rather than by timestamp, and several tests depend on that.
 */
#include "lumatrove/benchmark/storage.h"

#include <gtest/gtest.h>
#include <functional>
#include <sys/stat.h>

#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::benchmark {
namespace {

using lumatrove::testing::ScopedEnv;
using lumatrove::testing::TempDir;

// The time is a fixed 1.5 ms, so records differ only in what a test passes in.
CaseResultRecord record(const std::string& id, bool passed, std::optional<std::int64_t> rank,
                        std::int64_t acceptable) {
  CaseResultRecord r;
  r.case_id = id;
  r.query = "q " + id;
  r.search_mode = "text";
  r.passed = passed;
  r.best_rank = rank;
  r.acceptable_rank = acceptable;
  r.elapsed_ms = 1.5;
  return r;
}

// The history stays under its own default folder even when the data directory is moved by the
// environment. An explicit path comes back as given, without being made absolute.
TEST(HistoryStore, DefaultPathIgnoresDataDirAndGivenPathIsKept) {
  ScopedEnv data("LUMATROVE_DATA_DIR", "/elsewhere");
  const std::string path = resolve_history_db_path();
  EXPECT_NE(path.find("/.lumatrove/benchmark_history.db"), std::string::npos);
  EXPECT_EQ(path.find("/elsewhere"), std::string::npos);
  EXPECT_EQ(resolve_history_db_path(std::string("rel/h.db")), "rel/h.db");
}

TEST(HistoryStore, CreatesFolderOwnerOnlyAndWaitsFiveSeconds) {
  TempDir dir;
  // Neither folder exists yet, so opening has to create both levels.
  const auto path = dir / "deep/er/history.db";
  db::Connection conn = open_history_db(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps just the permission bits; 0600 lets the owner read and write and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // In milliseconds: a locked database is waited on for five seconds before the call fails.
  EXPECT_EQ(conn.scalar("PRAGMA busy_timeout").get<std::int64_t>(), 5000);
  EXPECT_EQ(conn.scalar("PRAGMA foreign_keys").get<std::int64_t>(), 1);
}

TEST(HistoryStore, RecordsRunsAndReadsThemInIdOrder) {
  TempDir dir;
  db::Connection conn = open_history_db(dir / "h.db");
  // A fresh store answers with nothing instead of failing.
  EXPECT_FALSE(get_latest_run(conn));
  EXPECT_TRUE(get_recent_runs(conn).empty());
  const std::int64_t first = record_run(
      conn, "2026-01-01T00:00:00Z", "s", "/x/s.yaml",
      {record("a", true, 1, 5), record("b", true, 2, 5), record("c", false, {}, 5)});
  const auto run = get_run(conn, first);
  ASSERT_TRUE(run);
  // The totals are worked out from the records, as the caller passes no counts.
  EXPECT_EQ(run->total_cases, 3);
  EXPECT_EQ(run->passed_cases, 2);
  const auto rows = get_case_results(conn, first);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].passed && rows[1].passed && !rows[2].passed);

  // Runs of "s" at ids 1, 4 and 9 (others between).
  std::vector<std::int64_t> ids = {first};
  // Ids count up from 1, so i is also the id the run will get. These runs carry an older timestamp
  // than the first, which would upset any order based on time.
  for (int i = 2; i <= 9; ++i) {
    ids.push_back(record_run(conn, "2020-01-01T00:00:00Z", i == 4 || i == 9 ? "s" : "t", "/p",
                             {record("a", true, 1, 5)}));
  }
  // The limit picks the newest two, but they come back oldest first: 4, then 9, with 1 dropped.
  const auto two = get_runs_for_suite(conn, "s", 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, 4);
  EXPECT_EQ(two[1].id, 9);
  EXPECT_EQ(get_runs_for_suite(conn, "s").size(), 3u);
  // A limit of 0 is raised to 1, so the newest run still comes back.
  EXPECT_EQ(get_recent_runs(conn, 0).size(), 1u);
  EXPECT_EQ(get_recent_runs(conn, 0)[0].id, 9);
  EXPECT_EQ(get_latest_run(conn)->id, 9);  // by id, whatever run_at says
  EXPECT_EQ(get_distinct_suite_names(conn), (std::vector<std::string>{"s", "t"}));
}

TEST(HistoryStore, FailedCasesInReviewOrder) {
  TempDir dir;
  db::Connection conn = open_history_db(dir / "h.db");
  const std::int64_t id =
      record_run(conn, "t", "s", "/p",
                 {record("ok", true, 1, 5), record("six", false, 6, 5),
                  record("twelve", false, 12, 3), record("lost", false, {}, 5)});
  const auto failed = get_failed_case_results(conn, id);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].case_id, "lost");
  EXPECT_EQ(failed[1].case_id, "twelve");
  EXPECT_EQ(failed[2].case_id, "six");
}

TEST(HistoryStore, ReadOnlyOpenCreatesNothingAndEmptyFileReadsEmpty) {
  TempDir dir;
  // A read-only open must not leave a new, empty database behind where none existed.
  EXPECT_THROW(open_history_db_readonly(dir / "absent.db"), db::SqliteError);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
  const auto not_db = dir.write("junk.db", "this is not a database at all, not even close.....");
  EXPECT_THROW(open_history_db_readonly(not_db), db::SqliteError);
  {
    // The inner block closes this writing connection before the same file is opened read-only.
    db::Connection plain = db::Connection::open(dir / "plain.db", 6);  // READWRITE | CREATE
    plain.execute("CREATE TABLE other (x)");
  }
  // A valid database without the history tables reads as an empty history, not as an error.
  db::Connection ro = open_history_db_readonly(dir / "plain.db");
  EXPECT_FALSE(get_latest_run(ro));
  EXPECT_TRUE(get_recent_runs(ro, 5).empty());
}

TEST(HistoryStore, OpenErrorsNameTheStoreFile) {
  TempDir dir;
  const auto not_db = dir.write("junk.db", "this is not a database at all, not even close.....");
  const std::filesystem::path absent = dir / "absent.db";
  // Pairs each way of opening with the path its error must mention, covering a junk file both ways
  // and a missing file read-only.
  const std::pair<std::function<void()>, std::filesystem::path> opens[] = {
      {[&] { open_history_db(not_db); }, not_db},
      {[&] { open_history_db_readonly(not_db); }, not_db},
      {[&] { open_history_db_readonly(absent); }, absent},
  };
  for (const auto& [open, path] : opens) {
    SCOPED_TRACE(path.string());
    try {
      open();
      ADD_FAILURE() << "opened";
    } catch (const db::SqliteError& e) {
      // The path may stand anywhere in the message, so the rest of the wording is free to change.
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace lumatrove::benchmark
