// The catalog connections under load: a bounded number of readers that requests wait for (and a
// busy answer when the wait runs out), nested readers that never deadlock, side leases that never
// grow a pool past its bound; and a catalog that is deleted or overwritten while the server runs,
// which is reported and never recreated, with every route still answering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "lumatrove/db/read_pool.h"
#include "lumatrove/server/catalog_handles.h"
#include "lumatrove/server/http.h"
#include "lumatrove/server/state.h"
#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::server {
namespace {

namespace fs = std::filesystem;
using testing::CatalogFixture;
using testing::get;
using testing::http;
using testing::post;

// Readers opened so far and readers open now, through the standard opener.
struct ReaderCounts {
  // Goes up only, so a bound on it also bounds how many readers can be open at once. It is atomic
  // because openers run on whichever thread asks for a reader.
  std::atomic<int> opened{0};
};

// The opener holds its own share of the counter, so the counter lives as long as any copy of the
// openers. It counts before it opens, so a failed attempt would count too.
CatalogOpeners counting(const std::shared_ptr<ReaderCounts>& counts) {
  CatalogOpeners openers;
  openers.reader = [counts](const std::string& path) {
    ++counts->opened;
    return db::open_reader(path);
  };
  return openers;
}

TEST(CatalogReaders, ManyRequestsShareTheBoundedReaders) {
  CatalogFixture catalog;
  auto counts = std::make_shared<ReaderCounts>();
  // The wait is long compared with the work, so that a queued request gets its turn instead of a
  // busy answer, which would leave its thread as an uncaught exception and end the process.
  CatalogHandles handles(catalog.db_path().string(), counting(counts),
                         {.readers = 3, .wait = std::chrono::seconds(30)});
  std::atomic<int> answered{0};
  // A reader is kept until every request has asked for one, so most of them find all three
  // taken and wait.
  std::latch asked(24);
  std::vector<std::thread> requests;
  for (int i = 0; i < 24; ++i) {
    requests.emplace_back([&] {
      // Must come before asking for the reader. If it came after, the three threads holding
      // readers would wait for 24 signals while the other 21, stuck without a reader, could not
      // give theirs.
      asked.count_down();
      ReadHandle read = handles.reader();
      read.conn().scalar("SELECT COUNT(*) FROM files");
      asked.wait();
      ++answered;
    });
  }
  for (auto& t : requests) t.join();
  EXPECT_EQ(answered, 24);
  // An upper bound rather than an equality: a reader that is returned early may serve several
  // requests, so fewer than three may be opened.
  EXPECT_LE(counts->opened, 3);
}

TEST(CatalogReaders, AWaitThatRunsOutIsABusyAnswerAndAFreedReaderIsTakenAgain) {
  CatalogFixture catalog;
  auto counts = std::make_shared<ReaderCounts>();
  CatalogHandles handles(catalog.db_path().string(), counting(counts),
                         {.readers = 2, .wait = std::chrono::milliseconds(200)});
  // The first latch tells the main thread that both readers are held, the second keeps them held
  // until the refusal has been seen.
  std::latch taken(2);
  std::latch release(1);
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      ReadHandle read = handles.reader();
      taken.count_down();
      release.wait();
    });
  }
  taken.wait();
  try {
    // This thread holds no reader itself, so it has to queue like any other request, and the wait
    // ends after 200 ms with an HttpError.
    handles.reader();
    ADD_FAILURE() << "a third reader was handed out";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.code, std::optional<std::string>("catalog-busy"));
  }
  release.count_down();
  // Joining guarantees that both handles have been given back before the next reader is asked for.
  for (auto& t : holders) t.join();
  EXPECT_NO_THROW(handles.reader());
  // The two holders caused the only opens. The refused request opened nothing, and the last one
  // took a returned reader.
  EXPECT_EQ(counts->opened, 2);
}

TEST(CatalogReaders, AThreadThatHoldsAReaderGetsASecondOneEvenWhenAllAreTaken) {
  CatalogFixture catalog;
  CatalogHandles handles(catalog.db_path().string(), {},
                         {.readers = 2, .wait = std::chrono::milliseconds(100)});
  // Held by the main thread to the end of the test. With the other thread's reader it uses up the
  // bound of 2, so the inner reader can only come from the rule for threads that already hold one.
  ReadHandle outer = handles.reader();
  std::latch taken(1);
  std::latch release(1);
  std::thread other([&] {
    ReadHandle read = handles.reader();
    taken.count_down();
    release.wait();
  });
  taken.wait();
  // A route that reads through a helper taking its own reader must not wait on itself.
  EXPECT_NO_THROW({
    ReadHandle inner = handles.reader();
    inner.conn().scalar("SELECT 1");
  });
  // The other thread waits on this latch, so joining it first would never return.
  release.count_down();
  other.join();
}

TEST(ReadPoolLeases, ALeaseNeverGrowsThePoolPastItsBound) {
  CatalogFixture catalog;
  // Declared before the pool because the opener refers to it and must not outlive it.
  std::atomic<int> opened{0};
  auto pool = db::ReadPool::make_private(
      catalog.db_path().string(),
      [&opened](const std::string& path) {
        ++opened;
        return db::open_reader(path);
      },
      4);
  // A request above the bound of 4 gets an empty lease, not the four connections that could be
  // had.
  EXPECT_TRUE(pool->lease(5).empty());
  {
    // The inner block ends this lease, which frees the four connections for the request after it.
    // While it lasts, even a lease of one comes back empty.
    db::ReadLease all = pool->lease(4);
    EXPECT_EQ(all.size(), 4u);
    EXPECT_TRUE(pool->lease(1).empty());
  }
  EXPECT_EQ(pool->lease(2).size(), 2u);
  // Exactly the four of the full lease: the refused requests opened nothing and the last lease
  // reused two.
  EXPECT_EQ(opened, 4);
}

TEST(CatalogReaders, ConcurrentRequestsOnTheServerOpenNoMoreThanTheBound) {
  CatalogFixture catalog;
  const std::int64_t file = catalog.add_file({.path = "/vol/a.txt"});
  // The text contains both words the clients search for, "note" and "archive".
  catalog.add_fts(file, "note about the archive");
  auto counts = std::make_shared<ReaderCounts>();
  ServeOptions options;
  options.db_path = catalog.db_path().string();
  options.safe_mode = true;
  ServeSeams seams;
  // The counter reaches the server's own connections through this seam, so the test sees opens it
  // does not make itself.
  seams.state.catalog_openers = counting(counts);
  testing::RunningServer server(options, seams);
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  // 48 clients with 5 targets each make 240 requests. Failures are counted in an atomic and
  // checked once after the joins.
  for (int c = 0; c < 48; ++c) {
    clients.emplace_back([&, c] {
      for (const char* target : {"/status", "/search?q=note", "/unified-search?q=archive",
                                 "/overview", "/repositories"}) {
        if (get(server.port(), target).status != 200) ++failed;
      }
      (void)c;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0);
  // The readers, and the one connection that reads the change stamp.
  EXPECT_LE(counts->opened, static_cast<int>(kCatalogReaders) + 1);
}

// How a catalog is lost while the server runs, and the state /status then reports.
struct Loss {
  // Also becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // Called while the server is running, with the path of the catalog it serves.
  void (*damage)(const fs::path& catalog);
  const char* state;
};

// The write-ahead log and shared-memory files go with the main file. Removing one that does not
// exist is not an error, so it does not matter which of them are there.
void delete_catalog(const fs::path& catalog) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(catalog.string() + suffix);
}

void overwrite_with_garbage(const fs::path& catalog) {
  // In place: the same file, so connections already open to it stay on it.
  std::fstream file(catalog, std::ios::in | std::ios::out | std::ios::binary);
  // 64 * 1024 = 65536 bytes, which covers the header at the start of an SQLite file. The stream
  // does not truncate, so a longer catalog keeps its tail.
  const std::string garbage(64 * 1024, '\x5a');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

class LostCatalog : public ::testing::TestWithParam<Loss> {};

TEST_P(LostCatalog, IsReportedNeverRecreatedAndEveryRouteStillAnswers) {
  const Loss& loss = GetParam();
  CatalogFixture catalog;
  const std::int64_t drive = catalog.add_drive("/vol/photos", "Photos");
  const std::int64_t file = catalog.add_file({.drive_id = drive, .path = "/vol/photos/a.txt"});
  const fs::path path = catalog.db_path();
  // A folder that really exists, so a refused scan cannot be put down to a bad path.
  testing::TempDir folder;
  ServeOptions options;
  options.db_path = path.string();
  options.safe_mode = true;
  testing::RunningServer server(options);
  const std::uint16_t port = server.port();
  // Both routes must report a ready catalog first, otherwise the warnings below would say nothing
  // about the damage.
  ASSERT_EQ(get(port, "/health").json()["status"], "ready");
  ASSERT_EQ(get(port, "/status").json()["db_state"], "ready");

  loss.damage(path);
  // False after the deletion and true after the overwrite. The check at the end compares against
  // it, so one line serves both cases.
  const bool existed = fs::exists(path);

  const Json health = get(port, "/health").json();
  EXPECT_EQ(health["status"], "ready_with_warnings");
  EXPECT_EQ(health["database"]["connected"], false);
  EXPECT_TRUE(health["database"]["error"].is_string());
  const Json status = get(port, "/status").json();
  EXPECT_EQ(status["db_state"], loss.state);
  EXPECT_TRUE(status["db_error"].is_string());

  const std::string id = std::to_string(file);
  const std::string scan = util::dumps(Json{{"path", folder.path().string()}});
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/search?q=a"},        {"GET", "/unified-search?q=a"},
      {"GET", "/overview"},          {"GET", "/repositories"},
      {"GET", "/files/" + id},       {"GET", "/thumbnail/" + id},
      {"GET", "/scans"},             {"GET", "/browse/facets?dimension=type"},
      {"POST", "/scan"},             {"PATCH", "/repositories/" + std::to_string(drive)},
      {"POST", "/enrichment/preview/start"}};
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(method + " " + target);
    // Only the scan route needs a path. The other routes, the GET ones included, are sent the same
    // small body.
    const std::string body = target == "/scan" ? scan : "{\"display_name\": \"x\"}";
    const testing::HttpReply reply = http(port, method, target, {body, {}});
    EXPECT_NE(reply.status, 0) << "the connection closed without an answer";
    // Any answer but a success will do here, since the routes may refuse in different ways. The
    // scan route is held to an exact status below.
    EXPECT_NE(reply.status, 200) << reply.body;
  }
  const testing::HttpReply refused = post(port, "/scan", scan);
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(refused.json()["error"].is_string());
  // Scans were asked for twice by now, and neither refusal may leave the scanner marked as
  // running.
  EXPECT_EQ(server.state().scans().state().state(), "idle");
  EXPECT_EQ(fs::exists(path), existed) << "the catalog was recreated";
  // Asked again after all the requests, to show that none of them turned the report back to ready.
  EXPECT_EQ(get(port, "/health").json()["status"], "ready_with_warnings");
}

INSTANTIATE_TEST_SUITE_P(
    Losses, LostCatalog,
    ::testing::Values(Loss{"deleted", &delete_catalog, "missing"},
                      Loss{"overwritten", &overwrite_with_garbage, "unreadable"}),
    [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumatrove::server
