// The catalog handles requests share: opened once at start-up, read-only for reading routes, and
// replaced when the server switches catalogs.
#include "lumatrove/server/catalog_handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "lumatrove/db/schema.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/server/routes/repositories.h"
#include "lumatrove/server/state.h"
#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/wait.h"

namespace lumatrove::server {
namespace {

using testing::CatalogFixture;
using testing::get;

// Counts are atomic because the openers may run on the server's threads while the test reads the
// numbers.
struct OpenCounts {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
};

// The standard openers, counting what they open.
CatalogOpeners counting(const std::shared_ptr<OpenCounts>& counts) {
  CatalogOpeners openers;
  // The counter is captured as a shared pointer, so it stays alive as long as any copy of the
  // opener does. It is raised before the open, so an attempt that throws is counted too.
  openers.reader = [counts](const std::string& path) {
    ++counts->readers;
    return db::open_reader(path);
  };
  openers.writer = [counts](const std::string& path) {
    ++counts->writers;
    return db::open_db(path);
  };
  return openers;
}

// The catalog's data_version as another connection sees it: it moves when anyone commits.
std::int64_t data_version(db::Connection& observer) {
  // SQLite leaves this number alone for commits made on the asking connection, so the observer
  // must not be the one that writes. Two readings can be compared only when they come from the
  // same connection.
  return observer.scalar("PRAGMA data_version").get<std::int64_t>();
}

// Puts `replacement`'s file at `catalog`'s path; the old file moves away with its journal files,
// as a restored backup would replace it.
void replace_catalog_file(CatalogFixture& catalog, CatalogFixture& replacement) {
  // Closing the last connection moves what is in the write-ahead log into the main file. The
  // single rename at the end then carries the whole replacement.
  replacement.conn().close();
  const std::string old_path = catalog.db_path().string();
  // The journal files must move along: left behind, they would be taken for the new file's
  // journal. The suffix comes after ".old", so the moved database still finds its own under the
  // names SQLite expects.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Journal files may be absent, so a failed rename in this loop is ignored. The final rename
    // has no error code and throws, since without it the test would have no catalog.
    std::error_code ec;
    std::filesystem::rename(old_path + suffix, old_path + ".old" + suffix, ec);
  }
  std::filesystem::rename(replacement.db_path(), catalog.db_path());
}

// Starts a server over a catalog with one drive and one file, and counts each connection opened
// through its openers. The rows are committed before the server exists, so a later change in the
// catalog cannot come from the set-up.
class ServedCatalog : public ::testing::Test {
 protected:
  ServedCatalog() {
    drive_ = catalog_.add_drive("/vol/photos", "Photos");
    file_ = catalog_.add_file({.drive_id = drive_, .path = "/vol/photos/a.txt"});
    ServeOptions options;
    options.db_path = catalog_.db_path().string();
    options.safe_mode = true;  // no start-up presence sweep rewriting the drives
    ServeSeams seams;
    // Installed before the server is built, so the connections it opens while starting are in the
    // count.
    seams.state.catalog_openers = counting(counts_);
    server_ = std::make_unique<testing::RunningServer>(options, seams);
  }

  // The reading routes of the archive views.
  std::vector<std::string> reading_targets() const {
    // Real ids are put in the routes so that they look up existing rows. The file itself has no
    // bytes on disk, so the media and thumbnail routes may well answer with a client error.
    const std::string id = std::to_string(file_);
    const std::string drive = std::to_string(drive_);
    return {"/status",
            "/overview",
            "/overview/breakdown?kind=other",
            "/browse/facets?dimension=type",
            "/browse/timeline",
            "/repositories",
            "/repositories/status",
            "/repositories/" + drive,
            "/repositories/" + drive + "/status",
            "/scans",
            "/duplicates",
            "/unified-search?q=a",
            "/search/intent?q=a",
            "/media/" + id,
            "/thumbnail/" + id};
  }

  CatalogFixture catalog_;
  std::int64_t drive_ = 0;
  std::int64_t file_ = 0;
  std::shared_ptr<OpenCounts> counts_ = std::make_shared<OpenCounts>();
  // Declared last and so destroyed first: the server is gone before the catalog it reads and the
  // counter its openers use.
  std::unique_ptr<testing::RunningServer> server_;
};

TEST_F(ServedCatalog, StartUpOpensTheHandlesAndRequestsOpenNoMore) {
  // One reader for the pool and one for the change stamp.
  EXPECT_EQ(counts_->readers, 2);
  EXPECT_EQ(counts_->writers, 1);
  // The second round shows that asking a route again opens nothing either.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& target : reading_targets()) {
      SCOPED_TRACE(target);
      const testing::HttpReply reply = get(server_->port(), target);
      EXPECT_NE(reply.status, 0);
      // Client errors are allowed because the file's path is made up. What matters is that each
      // route ran its course without failing inside the server.
      EXPECT_LT(reply.status, 500) << reply.body;
    }
  }
  EXPECT_EQ(counts_->readers, 2);
  EXPECT_EQ(counts_->writers, 1);
}

TEST_F(ServedCatalog, ReadingRoutesLeaveTheCatalogUnchanged) {
  // A separate connection that cannot write, so it sees the commits of others and adds none of its
  // own.
  db::Connection observer = db::open_db_readonly(catalog_.db_path());
  const std::int64_t before = data_version(observer);
  for (const std::string& target : reading_targets()) {
    SCOPED_TRACE(target);
    get(server_->port(), target);
    // Checked after each route and not once at the end, so the trace names the route that wrote.
    EXPECT_EQ(data_version(observer), before);
  }
}

// Works without a socket: the server object is built directly and the route's function is called
// with a request made by hand.
TEST(CatalogSwitch, RequestsAfterASwitchReadTheNewCatalogThroughNewHandles) {
  CatalogFixture first;
  first.add_drive("/vol/first", "First");
  CatalogFixture second;
  second.add_drive("/vol/second", "Second");
  second.add_drive("/vol/third", "Third");
  std::ostringstream sink;
  ServerOptions options;
  options.db_path = first.db_path().string();
  auto srv = std::make_shared<LumatroveServer>(options, std::make_shared<Console>(sink));

  Request request;
  request.method = "GET";
  request.path = "/repositories";
  const Json before = util::parse_json(serve_repositories(srv->catalogs(), request).body);
  EXPECT_EQ(before["count"], 1);
  // Holding the old handles keeps their memory in use, so the new ones cannot land at the same
  // address and make the pointer comparison below fail by chance.
  const std::shared_ptr<CatalogHandles> old_handles = srv->catalogs().catalog();

  srv->setup().switch_catalogue(second.db_path().string());
  const Json after = util::parse_json(serve_repositories(srv->catalogs(), request).body);
  EXPECT_EQ(after["count"], 2);
  EXPECT_NE(srv->catalogs().catalog(), old_handles);
  EXPECT_EQ(srv->catalogs().catalog()->path(), second.db_path().string());
}

TEST(CatalogHandlesTest, ReadersAreReadOnlyAndTheWriterRollsBackWhatItsHolderLeftOpen) {
  CatalogFixture catalog;
  const std::int64_t drive = catalog.add_drive("/vol/a", "A");
  CatalogHandles handles(catalog.db_path().string());
  // The error comes from SQLite itself, because the connection is read-only. A route that tries to
  // write through a reader fails instead of changing the catalog.
  EXPECT_THROW(handles.reader().conn().execute("DELETE FROM drives"), db::SqliteError);
  {
    // The block ends without a commit. Giving the handle back undoes the delete, so the next
    // holder does not inherit an open transaction.
    WriteHandle write = handles.writer();
    write.conn().execute("DELETE FROM drives WHERE id = ?", {drive});
  }
  // Counted through the fixture's own connection, which sees only what was committed.
  EXPECT_EQ(catalog.conn().scalar("SELECT count(*) FROM drives"), 1);
  {
    WriteHandle write = handles.writer();
    write.conn().execute("DELETE FROM drives WHERE id = ?", {drive});
    write.conn().commit();
  }
  EXPECT_EQ(handles.reader().conn().scalar("SELECT count(*) FROM drives"), 0);
}

TEST(CatalogHandlesTest, HandlesTakenBeforeTheCatalogIsDroppedStayUsable) {
  CatalogFixture catalog;
  catalog.add_drive("/vol/a", "A");
  auto handles = std::make_shared<CatalogHandles>(catalog.db_path().string());
  ReadHandle read = handles->reader();
  WriteHandle write = handles->writer();
  // Drops the test's only reference to the shared object. The two handles must keep alive whatever
  // they still need, or the lines below would use freed connections.
  handles.reset();  // as a catalog switch does while a request is under way
  EXPECT_EQ(read.conn().scalar("SELECT count(*) FROM drives"), 1);
  write.conn().execute("DELETE FROM drives");
  write.conn().commit();
  EXPECT_EQ(catalog.conn().scalar("SELECT count(*) FROM drives"), 0);
}

// The descriptors this process has open on the catalog file itself.
int catalog_descriptors(const std::filesystem::path& catalog) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry is a link to the open file. A descriptor may be gone by the time it is read, and
    // the error code turns that into no match. Comparing the whole path leaves out the -wal and
    // -shm files.
    if (std::filesystem::read_symlink(entry.path(), ec) == catalog) ++count;
  }
  return count;
}

// SQLite keeps a closed connection's descriptor until the file's last connection closes: once
// idle, the handles close every one, and what is asked of them next opens afresh.
TEST(CatalogHandlesTest, IdleHandlesCloseEveryConnectionAndOpenAgainWhenAsked) {
  CatalogFixture catalog;
  catalog.add_drive("/vol/a", "A");
  // The fixture's connection belongs to this process as well, and while it stayed open the
  // descriptor count could not reach zero.
  catalog.conn().close();
  const auto counts = std::make_shared<OpenCounts>();
  CatalogLimits limits;
  limits.idle_close = std::chrono::milliseconds(100);
  CatalogHandles handles(catalog.db_path().string(), counting(counts), limits);
  handles.warm_up();
  const auto first = handles.change_stamp();
  ASSERT_TRUE(first);
  {
    // Held together, the three readers cannot share one connection. Taken one after another, they
    // could all be served by the same one.
    std::vector<ReadHandle> busy;  // several readers at once, closed later
    for (int i = 0; i < 3; ++i) busy.push_back(handles.reader());
  }
  EXPECT_GE(catalog_descriptors(catalog.db_path()), 3);

  testing::wait_until([&] { return catalog_descriptors(catalog.db_path()) == 0; },
                      std::chrono::seconds(10));
  // The wait may also end by running out of time, so the count is checked again. Ten seconds leave
  // ample room beside the idle limit of 100 milliseconds.
  EXPECT_EQ(catalog_descriptors(catalog.db_path()), 0);

  // Remembered before the next write, so that exactly one new writer can be shown to have been
  // opened after the idle close.
  const int writers = counts->writers;
  {
    WriteHandle write = handles.writer();
    write.conn().execute("DELETE FROM drives");
    write.conn().commit();
  }
  EXPECT_EQ(counts->writers, writers + 1);
  EXPECT_EQ(handles.reader().conn().scalar("SELECT count(*) FROM drives"), 0);
  const auto later = handles.change_stamp();
  ASSERT_TRUE(later);
  // The stamp has to differ even though the connection that gave the first one is closed. A bare
  // data version would not do, since it has meaning only within one connection.
  EXPECT_NE(*later, *first);
}

TEST(CatalogHandlesTest, AFileReplacedAtThePathIsReadAndWrittenAfresh) {
  CatalogFixture catalog;
  catalog.add_drive("/vol/a", "A");
  CatalogFixture replacement;
  replacement.add_drive("/vol/b", "B");
  replacement.add_drive("/vol/c", "C");
  CatalogHandles handles(catalog.db_path().string());
  // Opens a writer before the file is replaced, as the line above did with a reader. Both
  // connections stay tied to the old file after it is renamed, so the handles must notice that the
  // path now leads elsewhere.
  EXPECT_EQ(handles.reader().conn().scalar("SELECT count(*) FROM drives"), 1);
  { WriteHandle opened = handles.writer(); }

  replace_catalog_file(catalog, replacement);
  EXPECT_EQ(handles.reader().conn().scalar("SELECT count(*) FROM drives"), 2);
  WriteHandle write = handles.writer();
  EXPECT_EQ(write.conn().scalar("SELECT count(*) FROM drives"), 2);
}

TEST(CatalogHandlesTest, RememberedValuesLastUntilACommitOrAnotherFile) {
  CatalogFixture catalog;
  catalog.add_drive("/vol/a", "A");
  CatalogHandles handles(catalog.db_path().string());
  // The maker returns how often it has run, so each expected number tells whether a value was
  // remembered or made again.
  int made = 0;
  const auto make = [&made] { return std::optional<Json>(++made); };

  EXPECT_EQ(handles.remembered("k", make), 1);
  EXPECT_EQ(handles.remembered("k", make), 1);  // no commit in between
  // Each key has its own value, so a new key runs the maker although nothing was committed.
  EXPECT_EQ(handles.remembered("other", make), 2);

  catalog.add_drive("/vol/b", "B");  // a commit by another connection
  EXPECT_EQ(handles.remembered("k", make), 3);
  {
    WriteHandle write = handles.writer();  // and one by the handles' own writer
    write.conn().execute("UPDATE drives SET label = 'Z' WHERE label = 'A'");
    write.conn().commit();
  }
  EXPECT_EQ(handles.remembered("k", make), 4);
  {
    WriteHandle write = handles.writer();  // a change rolled back is no change
    write.conn().execute("UPDATE drives SET label = 'Y'");
  }
  // The handle was given back without a commit, so the rollback leaves the stamp as it was and the
  // maker does not run.
  EXPECT_EQ(handles.remembered("k", make), 4);

  // A failing maker keeps nothing; the next call makes the value again.
  EXPECT_THROW(handles.remembered("k2", []() -> std::optional<Json> { throw RuntimeError("no"); }),
               RuntimeError);
  // The throwing maker did not touch the counter, so the first successful call for this key gives
  // 5.
  EXPECT_EQ(handles.remembered("k2", make), 5);
  // Nor is nothing kept.
  EXPECT_EQ(handles.remembered("k3", [] { return std::optional<Json>(); }), std::nullopt);
  // An empty result is handed to the caller but not stored. The following call asks the maker
  // again and gets 6.
  EXPECT_EQ(handles.remembered("k3", make), 6);

  // Another file at the path, even one with the same data version, is not the same contents.
  CatalogFixture replacement;
  replace_catalog_file(catalog, replacement);
  EXPECT_EQ(handles.remembered("k", make), 7);

  // Without a catalog there is no stamp: nothing is kept.
  std::filesystem::remove(catalog.db_path());
  EXPECT_FALSE(handles.change_stamp());
  // With no stamp to compare, a stored value could not be told from a stale one. Both calls run
  // the maker, giving 8 and then 9.
  EXPECT_EQ(handles.remembered("k", make), 8);
  EXPECT_EQ(handles.remembered("k", make), 9);
}

TEST(CatalogHandlesTest, ManyThreadsShareTheReadersAndTakeTurnsWithTheWriter) {
  CatalogFixture catalog;
  CatalogHandles handles(catalog.db_path().string());
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it while the threads run. The rest is
    // shared by reference, which holds because all threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          // The reader is a temporary and goes back at the end of the statement, so no thread
          // keeps one while it waits for the writer.
          handles.reader().conn().scalar("SELECT count(*) FROM drives");
          // Held until the end of the try block, past the commit, so each insert is finished
          // before another thread gets its turn.
          WriteHandle write = handles.writer();
          write.conn().execute(
              "INSERT INTO drives (mount_path, label, first_seen_at) VALUES (?, ?, 0)",
              {"/vol/" + std::to_string(t) + "-" + std::to_string(round), "x"});
          write.conn().commit();
        } catch (const std::exception& e) {
          // An exception that left the thread's function would end the whole process. Caught here,
          // it becomes a failure of this test.
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Eight threads with 25 rounds give 200 rows. Each path is built from thread and round, such as
  // "/vol/3-7", so no two inserts name the same drive and a lower count means a lost write.
  EXPECT_EQ(handles.reader().conn().scalar("SELECT count(*) FROM drives"), kThreads * kRounds);
}

}  // namespace
}  // namespace lumatrove::server
