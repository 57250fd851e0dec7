// The server's requests beside a scan that another process runs on the same catalog: the checks
// of the catalog file keep the locks of the server's connections, so the scan never takes the
// catalog for unused and never deletes its log under them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lumatrove/db/catalog_check.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/read_pool.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/server/catalog_handles.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::server {
namespace {

using testing::CatalogFixture;
using Clock = std::chrono::steady_clock;

// True when another process sees a read lock on the catalog's shared-lock bytes, as every open
// SQLite connection that has read a write-ahead-logged catalog holds one. Asked from a child
// process: a lock query from this one would not see this process's own locks.
bool another_process_sees_a_read_lock(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000002;  // SQLite's shared-lock bytes, past its pending and reserved ones
    probe.l_len = 510;
    const bool locked = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::_exit(locked ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CatalogFileChecks, KeepTheLocksOfTheConnectionsOpenOnTheCatalog) {
  CatalogFixture catalog;
  catalog.add_drive("/vol/a", "A");
  catalog.conn().close();
  const std::string path = catalog.db_path().string();
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"catalog_problem", [&] { EXPECT_FALSE(catalog_problem(path)); }},
      {"check_db", [&] { EXPECT_EQ(db::check_db(path, "--db").state, db::kDbOk); }},
      {"read_file_head",
       [&] { EXPECT_EQ(db::read_file_head(path, 15), std::string("SQLite format 3")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Connection reader = db::open_reader(path);
    reader.scalar("SELECT count(*) FROM drives");
    ASSERT_TRUE(another_process_sees_a_read_lock(path));
    for (int i = 0; i < 3; ++i) c.check();
    EXPECT_TRUE(another_process_sees_a_read_lock(path));
  }
}

TEST(CatalogFileChecks, ReadTheFileHeadAndSayWhyTheyCannot) {
  CatalogFixture catalog;
  catalog.conn().close();
  EXPECT_EQ(db::read_file_head(catalog.db_path(), 100).substr(0, 16),
            std::string("SQLite format 3\0", 16));
  const std::filesystem::path short_file = catalog.dir().path() / "short";
  std::ofstream(short_file) << "abc";
  EXPECT_EQ(db::read_file_head(short_file, 16), "abc");
  try {
    db::read_file_head(catalog.dir().path() / "absent.db", 16);
    ADD_FAILURE() << "an absent file was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

// What a scan does to the catalog, `rounds` times: a connection of its own with the standard
// settings and the schema applied, files and their full-text rows in grouped commits, the log
// copied into the file by a second connection, then both closed and a short pause.
void scan_like_writes(const std::string& path, int rounds, int files_per_round,
                      std::int64_t drive_id, std::int64_t scan_id) {
  for (int round = 0; round < rounds; ++round) {
    db::Connection conn = db::open_db(path);
    db::apply_schema(conn);
    db::Connection copier = db::Connection::open(path, SQLITE_OPEN_READWRITE);
    for (int i = 0; i < files_per_round; ++i) {
      const std::string name = "r" + std::to_string(round) + "-f" + std::to_string(i) + ".txt";
      conn.execute(
          "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, "
          "modified_at, created_at, inode, status) VALUES (?, ?, ?, ?, '.txt', 10, 1700000000, "
          "1700000000, ?, 'extracted')",
          {drive_id, scan_id, "/vol/a/" + name, name,
           static_cast<std::int64_t>(round * 100000 + i)});
      const std::int64_t id = conn.last_insert_rowid();
      conn.execute(
          "INSERT INTO fts_index (rowid, file_id, filename, extracted_text) VALUES (?, ?, ?, ?)",
          {id, id, name, "note about the archive " + std::to_string(i)});
      if (i % 50 == 49) {
        conn.commit();
        copier.query_one("PRAGMA wal_checkpoint(PASSIVE)");
      }
    }
    conn.commit();
    copier.close();
    conn.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

struct ReadFailures {
  std::mutex mu;
  std::vector<std::string> messages;
  std::atomic<long> reads{0};
  void add(const std::string& message) {
    std::lock_guard lock(mu);
    if (messages.size() < 5) messages.push_back(message);
  }
};

// Requests as the page makes them, from eight threads until `until`: the change stamp, then a
// reader for a full-text search joined to the files and a count of the files, with now and then
// a pause long enough for idle connections to close.
void read_like_requests(CatalogHandles& handles, Clock::time_point until, ReadFailures& failures) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      int n = 0;
      while (Clock::now() < until) {
        try {
          handles.change_stamp();
          ReadHandle read = handles.reader();
          read.conn().query(
              "SELECT f.id, f.path FROM fts_index JOIN files f ON f.id = fts_index.rowid "
              "WHERE fts_index MATCH 'archive' LIMIT 20");
          read.conn().scalar("SELECT count(*) FROM files");
          ++failures.reads;
        } catch (const std::exception& e) {
          failures.add(e.what());
        }
        if (++n % 40 == t) std::this_thread::sleep_for(std::chrono::milliseconds(120));
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(ReadsBesideAScanInAnotherProcess, NeverFailWhileItOpensWritesAndClosesTheCatalog) {
  CatalogFixture catalog;
  const std::int64_t drive = catalog.add_drive("/vol/a", "A");
  const std::int64_t scan_id = catalog.add_scan(drive);
  catalog.conn().close();
  const std::string path = catalog.db_path().string();
  // Started before any thread of this process, so the child inherits none of them.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      scan_like_writes(path, 12, 600, drive, scan_id);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  CatalogLimits limits;
  limits.idle_close = std::chrono::milliseconds(60);
  CatalogHandles handles(path, {}, limits);
  ReadFailures failures;
  read_like_requests(handles, Clock::now() + std::chrono::seconds(4), failures);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(failures.reads, 0);
  for (const std::string& message : failures.messages) ADD_FAILURE() << message;
}

}  // namespace
}  // namespace lumatrove::server
