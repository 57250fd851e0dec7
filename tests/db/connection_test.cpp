// Tests of the catalog connection: settings, rows, binding, the transaction and script rules.
#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lumatrove::db {
namespace {

using lumatrove::testing::TempDir;
using ::testing::HasSubstr;

TEST(OpenDb, AppliesEverySettingAndRestrictsTheFile) {
  TempDir dir;
  const auto path = dir / "new.db";
  Connection conn = open_db(path);
  // These are the values SQLite reports back, not the words used to set them: synchronous 1 is
  // NORMAL and temp_store 2 is MEMORY. A negative cache_size counts KiB, so -65536 is 64 MiB
  // whatever the page size.
  const std::pair<const char*, Json> expected[] = {
      {"journal_mode", "wal"}, {"synchronous", 1},           {"cache_size", -65536},
      {"temp_store", 2},       {"mmap_size", 268435456},     {"foreign_keys", 1},
      {"busy_timeout", 5000},  {"wal_autocheckpoint", 1000},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(conn.scalar(std::string("PRAGMA ") + name), value);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits: read and write
  // for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Opening creates no table.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM sqlite_master"), 0);
}

// The hook tells when a wait for another connection's lock begins; the wait itself keeps the
// connection's busy time-out, and taking the hook away leaves that time-out as it was.
TEST(BusyHook, IsCalledAsEachWaitBeginsAndTheWaitKeepsItsTimeOut) {
  TempDir dir;
  Connection holder = open_db(dir / "c.db");
  holder.execute("CREATE TABLE t (x)");
  // Left uncommitted on purpose: the open transaction holds the write lock that the waiter runs
  // into. Both connections live on this one thread, so the lock cannot be released during a wait
  // and each wait must run out.
  holder.execute("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(holder.in_transaction());
  Connection waiter = open_db(dir / "c.db");
  // Replaces the 5000 ms that open_db sets, so the two waits take a fraction of a second.
  waiter.execute("PRAGMA busy_timeout = 150");
  int calls = 0;
  waiter.set_busy_hook([&] { ++calls; });
  for (int wait = 1; wait <= 2; ++wait) {
    SCOPED_TRACE(wait);
    const auto start = std::chrono::steady_clock::now();
    try {
      waiter.execute("INSERT INTO t VALUES (2)");
      ADD_FAILURE() << "wrote past another connection's lock";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.code(), SQLITE_BUSY) << e.what();
    }
    // Only a lower bound is checked, since a loaded machine may take longer. Returning sooner
    // would mean that the hook had cut the wait short.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    // One call per wait, however often SQLite retries the lock within it: 1 after the first round,
    // 2 after the second.
    EXPECT_EQ(calls, wait);
    // Ends whatever transaction the refused insert left open, so the second round starts from the
    // same state. With nothing open a rollback has no effect.
    waiter.rollback();
  }
  // SQLite has a single busy handler per connection, and a time-out occupies it too, so removing
  // the hook could easily lose the time-out. Reading back 150 shows that it survived.
  waiter.set_busy_hook({});
  EXPECT_EQ(waiter.scalar("PRAGMA busy_timeout"), 150);
  holder.commit();
  // The lock is free now, so the insert goes through and reports one changed row; calls stays at 2
  // because the hook is gone.
  EXPECT_EQ(waiter.execute("INSERT INTO t VALUES (2)"), 1);
  EXPECT_EQ(calls, 2);
}

TEST(OpenDb, NonSqliteFileFailsWithSqlitesMessage) {
  TempDir dir;
  const auto path = dir.write("notes.db", std::string(4096, 'x'));
  try {
    // The error must come out of open_db itself, so a caller gets no connection to a file that is
    // not a database.
    open_db(path);
    FAIL() << "expected SqliteError";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "file is not a database");
  }
}

TEST(OpenDb, UnopenablePathFails) {
  TempDir dir;
  EXPECT_THROW(open_db(dir / "no-such-folder" / "x.db"), SqliteError);
  // A failed open must not create the parent folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

TEST(OpenDbReadonly, NeverCreatesAndRefusesWrites) {
  TempDir dir;
  EXPECT_THROW(open_db_readonly(dir / "absent.db"), SqliteError);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));

  // URI-looking characters in the path are part of the file name, never an address.
  std::filesystem::create_directories(dir / "a?mode=rwc#x%20y");
  const auto path = dir / "a?mode=rwc#x%20y" / "file:cat.db";
  {
    Connection rw = open_db(path);
    rw.execute("CREATE TABLE t (x INTEGER)");
    rw.execute("INSERT INTO t VALUES (7)");
    // Without the commit the row would be rolled back when the connection closes at the end of
    // this block, and the read-only connection would find an empty table.
    rw.commit();
  }
  Connection ro = open_db_readonly(path);
  EXPECT_EQ(ro.scalar("SELECT x FROM t"), 7);
  try {
    ro.execute("INSERT INTO t VALUES (8)");
    FAIL() << "expected SqliteError";
  } catch (const SqliteError& e) {
    EXPECT_THAT(e.what(), HasSubstr("readonly"));
  }
}

TEST(OpenDbReadonly, UriOfAPathWithUriCharactersOpensThatFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a?mode=rwc#x%20y");
  const auto path = dir / "a?mode=rwc#x%20y" / "cat é.db";
  {
    Connection rw = open_db(path);
    rw.execute("CREATE TABLE t (x INTEGER)");
    rw.execute("INSERT INTO t VALUES (3)");
    rw.commit();
  }
  const std::string uri = read_only_uri(path);
  // The path's own special characters are percent-encoded: "?" to %3F, "=" to %3D, "#" to %23, and
  // the space and the UTF-8 bytes of the accented letter likewise. The literal "%20" in the folder
  // name becomes "%2520", because its percent sign must be encoded too or it would decode to a
  // space. The one bare "?" left starts the real query, mode=ro.
  EXPECT_THAT(uri, ::testing::EndsWith("%3Fmode%3Drwc%23x%2520y/cat%20%C3%A9.db?mode=ro"));
  Connection ro = open_db_uri_readonly(uri, 100);
  EXPECT_EQ(ro.scalar("SELECT x FROM t"), 3);
  EXPECT_THROW(ro.execute("INSERT INTO t VALUES (4)"), SqliteError);
  // mode=ro also forbids creating the file, so an absent database is an error and the folder stays
  // as it was.
  EXPECT_THROW(open_db_uri_readonly(read_only_uri(dir / "absent.db"), 100), SqliteError);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
}

TEST(OpenDbReadonly, NonSqliteFileFails) {
  TempDir dir;
  EXPECT_THROW(open_db_readonly(dir.write("junk.db", std::string(4096, 'y'))), SqliteError);
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The table is made in autocommit, so it is visible to other connections at once and tests start
  // with no transaction open.
  ConnectionTest() : conn(open_db(dir / "c.db")) {
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)");
  }
  // A second connection to the same file sees committed data alone, which is how the tests tell
  // pending writes from stored ones.
  Connection other() { return open_db(dir / "c.db"); }

  // Must be declared before conn: the constructor opens the database inside this folder, and
  // members are destroyed in reverse order, so the connection closes before the folder object
  // goes.
  TempDir dir;
  Connection conn;
};

TEST_F(ConnectionTest, RowsByNameAndPositionWithTypes) {
  conn.execute("INSERT INTO t VALUES (?, ?, ?, ?)",
               {1, "Ünïcode 'quoted'", 2.5, Json::binary({0, 1, 2})});
  conn.execute("INSERT INTO t VALUES (?, ?, ?, ?)", {2, nullptr, true, nullptr});
  const auto rows = conn.query("SELECT score, name, id, data FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys;
  // Collects the keys in iteration order. The select lists the columns in another order than the
  // table does, so this shows that a row keeps the order of the query.
  for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"score", "name", "id", "data"}));
  EXPECT_EQ(rows[0]["name"], "Ünïcode 'quoted'");
  EXPECT_EQ(rows[0]["id"], 1);
  EXPECT_DOUBLE_EQ(rows[0].begin().value().get<double>(), 2.5);  // by position
  EXPECT_EQ(rows[0]["data"].get_binary(), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_TRUE(rows[1]["name"].is_null());
  EXPECT_EQ(rows[1]["score"], 1.0);  // a flag is stored as 1
}

TEST_F(ConnectionTest, WrongNumberOfBindingsIsRefused) {
  EXPECT_THROW(conn.execute("INSERT INTO t (id) VALUES (?)", {}), ValueError);
  EXPECT_THROW(conn.execute("INSERT INTO t (id) VALUES (?)", {1, 2}), ValueError);
  // The number of values is right here; an object is refused because it has no SQL type to bind
  // as.
  EXPECT_THROW(conn.execute("INSERT INTO t (name) VALUES (?)", {Json::object()}), ValueError);
}

TEST_F(ConnectionTest, DataChangeOpensTransactionThatLastsUntilCommit) {
  // Opened before the writes, so it can watch them stay hidden until the commit.
  Connection reader = other();
  EXPECT_FALSE(conn.in_transaction());
  conn.query("SELECT * FROM t");
  EXPECT_FALSE(conn.in_transaction()) << "a read opens nothing";

  conn.execute("INSERT INTO t (id) VALUES (1)");
  EXPECT_TRUE(conn.in_transaction());
  conn.execute("CREATE TABLE u (x)");  // schema statement: runs inside, closes nothing
  conn.execute("PRAGMA user_version");
  conn.query("SELECT * FROM t");
  EXPECT_TRUE(conn.in_transaction());
  conn.execute("UPDATE t SET name = 'a' WHERE id = 1");
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), 0) << "pending writes are invisible";

  conn.commit();
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(reader.scalar("SELECT name FROM t WHERE id = 1"), "a");
  // The table made inside the transaction was committed along with the row.
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'u'"), 1);
}

TEST_F(ConnectionTest, RollbackDiscardsPendingWrites) {
  conn.execute("INSERT INTO t (id) VALUES (1)");
  conn.rollback();
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM t"), 0);
  conn.rollback();  // nothing open: no effect
  conn.commit();
}

TEST_F(ConnectionTest, SchemaStatementsInAutocommitOpenNothing) {
  conn.execute("CREATE TABLE v (x)");
  conn.execute("DROP TABLE v");
  conn.execute("ALTER TABLE t ADD COLUMN extra TEXT");
  EXPECT_FALSE(conn.in_transaction());
  // A data-changing WITH statement counts as data change.
  conn.execute("WITH n(x) AS (SELECT 5) INSERT INTO t (id) SELECT x FROM n");
  EXPECT_TRUE(conn.in_transaction());
}

// The script first commits the pending row 1, then runs its statements one by one in autocommit.
// Row 2 is therefore stored before the third table name fails, and row 4 is not reached, which
// leaves ids 1 and 2.
TEST_F(ConnectionTest, ScriptCommitsFirstAndStopsAtFirstFailure) {
  Connection reader = other();
  conn.execute("INSERT INTO t (id) VALUES (1)");
  try {
    conn.execute_script(
        "INSERT INTO t (id) VALUES (2);\n"
        "-- a comment between statements\n"
        "INSERT INTO no_such_table VALUES (3);\n"
        "INSERT INTO t (id) VALUES (4);");
    FAIL() << "expected SqliteError";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "no such table: no_such_table");
  }
  EXPECT_FALSE(conn.in_transaction()) << "script statements run in autocommit";
  const auto rows = reader.query("SELECT id FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u) << "the pending row and the statement before the failure stay";
  EXPECT_EQ(rows[0]["id"], 1);
  EXPECT_EQ(rows[1]["id"], 2);
}

// Unlike execute_script, execute_statements does not commit first, so it can be part of a larger
// transaction. SQLite's schema changes are transactional, so the rollback takes back the added
// column as well as the row.
TEST_F(ConnectionTest, StatementsInsideExplicitTransactionRollBackTogether) {
  conn.execute("BEGIN");
  conn.execute_statements("INSERT INTO t (id) VALUES (1); ALTER TABLE t ADD COLUMN z TEXT;");
  EXPECT_TRUE(conn.in_transaction());
  conn.rollback();
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM t"), 0);
  EXPECT_EQ(conn.query("SELECT * FROM pragma_table_info('t') WHERE name = 'z'").size(), 0u);
}

TEST_F(ConnectionTest, ReentrantUseOfTheSameStatementWorks) {
  for (int i = 1; i <= 3; ++i) conn.execute("INSERT INTO t (id) VALUES (?)", {i});
  std::vector<std::int64_t> seen;
  const std::string sql = "SELECT id FROM t WHERE id >= ? ORDER BY id";
  // The inner query must not reset the statement the outer loop is stepping, or the loop would
  // restart or end early. With ids 1 to 3, starting from 1, 2 and 3 finds 3, 2 and 1 rows.
  conn.for_each(sql, {1}, [&](const Row& row) {
    // The same SQL again while the cached statement is being stepped.
    seen.push_back(static_cast<std::int64_t>(conn.query(sql, {row["id"]}).size()));
  });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(conn.query(sql, {2}).size(), 2u);
}

TEST_F(ConnectionTest, CachedSelectOfEveryColumnSeesAColumnAddedSinceItsLastRun) {
  conn.execute("INSERT INTO t (id, name) VALUES (1, 'a')");
  // Releases the write lock; with the insert still pending, the other connection's ALTER TABLE
  // would wait and then fail as busy.
  conn.commit();
  // Puts the statement in the cache while the table still has four columns. The same text is run
  // again below.
  ASSERT_EQ(conn.query("SELECT * FROM t")[0].size(), 4u);
  // Another connection changes the schema; the cached statement is prepared again at its step.
  auto writer = other();
  writer.execute("ALTER TABLE t ADD COLUMN late TEXT DEFAULT 'new'");
  const auto rows = conn.query("SELECT * FROM t");
  ASSERT_EQ(rows.size(), 1u);
  // A column count remembered from the first run would give 4 and drop the new column, so the
  // count has to be taken after the step that prepares the statement again.
  EXPECT_EQ(rows[0].size(), 5u);
  EXPECT_EQ(rows[0].value("late", ""), "new");
}

TEST_F(ConnectionTest, ManyDistinctStatementsStayCorrectPastTheCache) {
  for (int i = 0; i < 600; ++i) {
    // The number is written into the SQL text, not bound, so the 600 rounds are 600 different
    // statements and cannot share one cache entry.
    conn.execute("INSERT INTO t (id, name) VALUES (?, '" + std::to_string(i) + "')", {i});
  }
  conn.commit();
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM t"), 600);
  EXPECT_EQ(conn.scalar("SELECT name FROM t WHERE id = 599"), "599");
}

TEST_F(ConnectionTest, FailuresCarrySqlitesMessageAndCode) {
  conn.execute("INSERT INTO t (id) VALUES (1)");
  try {
    conn.execute("INSERT INTO t (id) VALUES (1)");
    FAIL() << "expected SqliteError";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.id");
    // SQLite's extended code for a unique violation is 2067, which is 19 + 8 * 256; the primary
    // code is its low byte.
    EXPECT_EQ(e.primary_code(), 19);  // SQLITE_CONSTRAINT
  }
  EXPECT_THROW(conn.query("SELEC 1"), SqliteError);
  // Two statements in one call are refused as a caller's mistake, with ValueError rather than an
  // SQLite error. Several statements go through execute_script or execute_statements.
  EXPECT_THROW(conn.execute("SELECT 1; SELECT 2"), ValueError);
}

TEST_F(ConnectionTest, StatementBindsAndReadsEachTypeByPosition) {
  // The length is given because construction from a plain literal would stop at the zero byte and
  // keep just "a".
  const std::string text_with_nul("a\0b", 3);
  const Blob bytes = {0, 255, 7};
  {
    auto insert = conn.prepare("INSERT INTO t (id, name, score, data) VALUES (?, ?, ?, ?)");
    // Binds fill the parameters from left to right. The id is 2^53 + 1, which a double would round
    // to 9007199254740992, so any detour through floating point shows up as a wrong id.
    insert.bind(std::int64_t{9007199254740993}).bind(text_with_nul).bind(0.1).bind_blob(bytes);
    EXPECT_EQ(insert.run(), 1);
    // Makes the statement ready for a second run; the binds that follow start again at the first
    // parameter.
    insert.reset();
    insert.bind(2).bind(std::optional<std::string>{}).bind(true).bind_blob({});
    EXPECT_EQ(insert.run(), 1);
  }
  conn.commit();

  // Descending order puts the very large id first and the row with id 2 second.
  auto select = conn.prepare("SELECT id, name, score, data FROM t ORDER BY id DESC");
  ASSERT_TRUE(select.step());
  const auto first = select.row();
  EXPECT_EQ(first.column_name(2), "score");
  EXPECT_EQ(first.int64(0), 9007199254740993);  // beyond a double's exact integers
  EXPECT_EQ(first.text(1), text_with_nul);
  EXPECT_EQ(first.real(2), 0.1);
  EXPECT_EQ(first.blob(3), bytes);
  EXPECT_EQ(std::get<std::int64_t>(first.value(0)), 9007199254740993);
  EXPECT_EQ(std::get<double>(first.value(2)), 0.1);
  ASSERT_TRUE(select.step());
  const auto second = select.row();
  EXPECT_TRUE(second.is_null(1));
  EXPECT_EQ(second.optional_text(1), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(second.value(1)));
  EXPECT_EQ(second.optional_real(2), 1.0);  // a flag is stored as 1
  EXPECT_FALSE(second.is_null(3)) << "an empty blob is a blob, not NULL";
  EXPECT_TRUE(std::holds_alternative<Blob>(second.value(3)));
  EXPECT_FALSE(select.step());
}

TEST_F(ConnectionTest, StatementBindsAParameterListByEachValuesType) {
  auto select = conn.prepare("SELECT typeof(?), typeof(?), typeof(?), typeof(?), typeof(?), ?");
  // The second call carries on where the first stopped: five values fill the typeof parameters,
  // and "x" becomes the sixth.
  select.bind_each({nullptr, true, std::int64_t{-3}, 0.5, Json::binary({1, 2})}).bind_each({"x"});
  ASSERT_TRUE(select.step());
  const auto r = select.row();
  EXPECT_EQ(r.text(0), "null");
  EXPECT_EQ(r.text(1), "integer");
  EXPECT_EQ(r.text(2), "integer");
  EXPECT_EQ(r.text(3), "real");
  EXPECT_EQ(r.text(4), "blob");
  EXPECT_EQ(r.text(5), "x");
  EXPECT_THROW(conn.prepare("SELECT ?").bind_each({Json::array()}), ValueError);
  EXPECT_THROW(conn.prepare("SELECT ?").bind_each({1, 2}), ValueError);
}

// SQLite reads a blob bound from a null pointer as NULL; an empty vector has no storage.
TEST_F(ConnectionTest, EmptyBlobParameterIsStoredAsAnEmptyBlobNotNull) {
  const Json empty = Json::binary({});
  EXPECT_EQ(conn.scalar("SELECT typeof(?)", {empty}), "blob");
  EXPECT_EQ(conn.scalar("SELECT length(?)", {empty}), 0);
  auto select = conn.prepare("SELECT typeof(?)");
  select.bind_each({empty});
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.row().text(0), "blob");
  // NOT NULL turns a wrongly bound empty blob into a failed insert. The count below also tells the
  // two apart, since comparing NULL with x'' is not true.
  conn.execute("CREATE TABLE kept (data BLOB NOT NULL)");
  EXPECT_NO_THROW(conn.execute("INSERT INTO kept (data) VALUES (?)", {empty}));
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM kept WHERE data = x''"), 1);
}

TEST_F(ConnectionTest, StatementRefusesMissingAndExtraBinds) {
  auto two = conn.prepare("INSERT INTO t (id, name) VALUES (?, ?)");
  two.bind(1);
  // One of two parameters is bound, so the step is refused before anything runs. The statement
  // stays usable, and the next bind fills the second parameter.
  EXPECT_THROW(two.step(), ValueError);
  two.bind("x");
  EXPECT_THROW(two.bind(3), ValueError);
  // 2^63 is one more than the largest signed 64-bit integer, SQLite's integer range, so it is
  // refused rather than wrapped to a negative number.
  EXPECT_THROW(conn.prepare("SELECT ?").bind(std::uint64_t{1} << 63), ValueError);
  EXPECT_FALSE(conn.in_transaction()) << "a refused statement opened nothing";
  EXPECT_THROW(conn.prepare("SELECT 1; SELECT 2"), ValueError);
  EXPECT_THROW(conn.prepare("SELEC 1"), SqliteError);
}

TEST_F(ConnectionTest, StatementFollowsTheTransactionRule) {
  Connection reader = other();
  // The table is empty, so the loop body does not run; asking for the rows is enough to execute
  // the select.
  for (const auto& row : conn.prepare("SELECT * FROM t").rows()) (void)row;
  EXPECT_FALSE(conn.in_transaction()) << "a read opens nothing";
  conn.prepare("INSERT INTO t (id) VALUES (?)").bind(1).run();
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), 0) << "pending writes are invisible";
  conn.commit();
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), 1);
  try {
    conn.prepare("INSERT INTO t (id) VALUES (1)").run();
    FAIL() << "expected SqliteError";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.id");
  }
}

TEST_F(ConnectionTest, StatementRowsNestTheSameSqlAndReturnToTheCache) {
  for (int i = 1; i <= 3; ++i) conn.execute("INSERT INTO t (id) VALUES (?)", {i});
  const std::string sql = "SELECT id FROM t WHERE id >= ? ORDER BY id";
  std::vector<std::int64_t> seen;
  auto outer = conn.prepare(sql);
  outer.bind(1);
  for (const auto& row : outer.rows()) {
    // Same text as the outer statement, which is in the middle of its rows, so this needs a
    // separate SQLite statement behind it. Sharing one would rebind and restart the outer loop.
    auto inner = conn.prepare(sql);
    inner.bind(row.int64(0));
    std::int64_t n = 0;
    // The comparison adds 1 for each row, since the ids are positive.
    for (const auto& r : inner.rows()) n += r.int64(0) > 0;
    seen.push_back(n);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 2, 1}));
  // Stepped to the end and dropped mid-way, the cached statement is reusable at once.
  {
    // Dropped after the first of three rows. The query that follows must not resume from that
    // position or keep the old binding of 1; it binds 2 and gets two rows.
    auto partial = conn.prepare(sql);
    partial.bind(1);
    ASSERT_TRUE(partial.step());
  }
  EXPECT_EQ(conn.query(sql, {2}).size(), 2u);
}

}  // namespace
}  // namespace lumatrove::db
