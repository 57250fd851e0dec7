// The catalog connections requests use: pooled read-only readers and one writer, per catalog file,
// and the answers kept until the catalog next changes.
//
// The numbers: a server holds at most kCatalogReaders (8) readers, one writer and one connection
// that reads the change stamp for its catalog, and its searches at most db::ReadPool::kMaxOpen
// (24) side connections beside them (a search that would need more reads on its own reader
// instead); the scan and the enricher open their own one or two while they run. A request that
// finds every reader taken waits up to kCatalogWait (10 s) for one, and for the writer, then is
// answered 503 "catalog-busy"; no request ever opens a connection past these. Every connection
// waits up to 5 s (its busy time-out) for a lock another connection holds, so a read during a
// scan's commit waits instead of failing "database is locked". A thread that already holds a
// reader (a route whose helper takes its own) gets a second one at once, past the bound, so it
// never waits on itself. The writer and the stamp's connection left unused for
// kCatalogIdleClose (3 s) are closed, as the pool closes its idle readers: SQLite keeps the
// descriptor of every closed connection open until the catalog's last connection closes, so an
// idle server then holds none of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/read_pool.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/thread.h"

namespace lumatrove::server {

// How the handles open their connections; replaceable in tests (to count opens).
struct CatalogOpeners {
  // A read-only reader: db::open_reader by default.
  std::function<db::Connection(const std::string& path)> reader = [](const std::string& path) {
    return db::open_reader(path);
  };
  // The writer, with the standard settings: db::open_db by default.
  std::function<db::Connection(const std::string& path)> writer = [](const std::string& path) {
    return db::open_db(path);
  };
};

// Readers kept for one catalog, and how long a request waits for a reader or the writer.
inline constexpr std::size_t kCatalogReaders = 8;
inline constexpr std::chrono::milliseconds kCatalogWait = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kCatalogIdleClose = std::chrono::seconds(3);

struct CatalogLimits {
  std::size_t readers = kCatalogReaders;
  std::chrono::milliseconds wait = kCatalogWait;
  // Unused this long, a reader, the writer and the stamp's connection are closed.
  std::chrono::milliseconds idle_close = kCatalogIdleClose;
};

// What is wrong with the catalog file at `path` now: its `state` ("missing" when nothing is
// there, "unreadable" when it cannot be read or is no SQLite database, as after being overwritten)
// and a plain `message` naming the path. Reads the first 16 bytes of the file through
// db::read_file_head, so the locks of the connections open on it stay; opens no connection.
// Nothing when the file looks like a catalog. Never throws.
struct CatalogProblem {
  std::string state;
  std::string message;
};
std::optional<CatalogProblem> catalog_problem(const std::string& path);

class CatalogHandles;

namespace detail {
// The writer and its lock, shared with every WriteHandle so a handle outlives a catalog switch.
struct WriterSlot {
  std::timed_mutex mutex;
  std::unique_ptr<db::Connection> conn;  // guarded by mutex
  // The file the writer has open.
  std::optional<db::FileIdentity> file;  // guarded by mutex
  // When the last holder let go of it.
  std::chrono::steady_clock::time_point released;  // guarded by mutex
};
}  // namespace detail

// One reader checked out for a request, outside any transaction; checked back in when destroyed.
// Serves one thread at a time.
class ReadHandle {
 public:
  ReadHandle(ReadHandle&&) noexcept = default;
  ReadHandle& operator=(ReadHandle&&) = delete;
  ReadHandle(const ReadHandle&) = delete;
  // Checks the reader back in (closing it when the pool is full). Never throws.
  ~ReadHandle();
  // The reader, read-only: a data change throws db::SqliteError. Never throws itself.
  db::Connection& conn() { return conn_; }

 private:
  friend class CatalogHandles;
  ReadHandle(std::shared_ptr<db::ReadPool> pool, db::Connection conn);
  std::shared_ptr<db::ReadPool> pool_;
  db::Connection conn_;
  bool counted_ = false;  // recorded among the readers its thread holds
};

// The writer, held under its lock for as long as the handle lives; a transaction the holder left
// open is rolled back when the handle is destroyed. Serves the thread that took it.
class WriteHandle {
 public:
  WriteHandle(WriteHandle&& other) noexcept;
  WriteHandle& operator=(WriteHandle&&) = delete;
  WriteHandle(const WriteHandle&) = delete;
  // Rolls back what was left uncommitted and releases the lock. Never throws.
  ~WriteHandle();
  // The writer; commit() what should stay. Never throws itself.
  db::Connection& conn() { return *conn_; }

 private:
  friend class CatalogHandles;
  WriteHandle(std::shared_ptr<detail::WriterSlot> slot, std::unique_lock<std::timed_mutex> lock)
      : slot_(std::move(slot)), lock_(std::move(lock)), conn_(slot_->conn.get()) {}
  std::shared_ptr<detail::WriterSlot> slot_;  // declared before the lock, so released after it
  std::unique_lock<std::timed_mutex> lock_;
  db::Connection* conn_;
};

// The connections to one catalog file, each opened once and kept: up to `limits.readers` readers
// in a db::ReadPool and one writer. A file replaced at the path (another file) is noticed on the
// next reader() or writer(), which then open afresh; a file gone or damaged is refused, never
// created again. Applies no schema: the server migrates the catalog when it starts and when it
// switches catalogs, before making these. Thread-safe.
class CatalogHandles {
 public:
  explicit CatalogHandles(std::string path, CatalogOpeners openers = {},
                          CatalogLimits limits = {});
  ~CatalogHandles();
  CatalogHandles(const CatalogHandles&) = delete;
  CatalogHandles& operator=(const CatalogHandles&) = delete;

  // The catalog path the handles were made for. Never throws; thread-safe.
  const std::string& path() const { return path_; }

  // An idle reader, a new one while fewer than the limit are open, or else the first one given
  // back within the wait (at once, past the limit, when this thread already holds one). Throws
  // HttpError 503 "catalog-missing" / "catalog-unreadable" (see catalog_problem) or
  // "catalog-busy" when the wait ran out, and db::SqliteError when one cannot be opened.
  // Thread-safe.
  ReadHandle reader();
  // The writer, opened on first use and kept; waits up to the limit's wait while another thread
  // holds it. Throws HttpError 503 as reader() does, and db::SqliteError when it cannot be
  // opened. Thread-safe.
  WriteHandle writer();
  // Opens one reader and the writer now, so requests open nothing. Throws db::SqliteError.
  // Thread-safe.
  void warm_up();

  // Which contents of the catalog a request sees now: equal stamps mean that no commit landed in
  // between, by any connection of any process, and that the same file is at the path. Read on a
  // connection of its own that only asks SQLite's data version (no query of the tables). Nothing
  // when the file is gone, damaged or cannot be opened. Never throws; thread-safe.
  struct ChangeStamp {
    std::uint64_t opened = 0;   // which opening of the stamp connection
    std::int64_t version = 0;  // its data version
    bool operator==(const ChangeStamp&) const = default;
  };
  std::optional<ChangeStamp> change_stamp();

  // A value made from the catalog's contents, kept under `key` for as long as change_stamp()
  // stays the same: `make` runs on the caller's thread when nothing is kept for the present
  // stamp (and every time while there is no stamp), and what it makes is kept unless it is
  // nothing. The stamp is read before `make` runs, so a kept value is never older than the stamp
  // it is kept under. Callers that want the same key for the same stamp while it is being made
  // wait for that value instead of making it again. At most kRememberedValues are kept, the least
  // recently made dropped first.
  // Rethrows what `make` throws, keeping nothing; thread-safe.
  static constexpr std::size_t kRememberedValues = 64;
  std::optional<Json> remembered(const std::string& key,
                                 const std::function<std::optional<Json>()>& make);

 private:
  std::shared_ptr<db::ReadPool> current_pool();
  // A pool of readers of the file at the path, within the limits.
  std::shared_ptr<db::ReadPool> make_pool() const;
  // Closes the writer and the stamp's connection when unused for limits_.idle_close. Never throws.
  void close_idle(std::chrono::steady_clock::time_point now) noexcept;
  void run_idle_closer() noexcept;

  const std::string path_;
  const CatalogOpeners openers_;
  const CatalogLimits limits_;
  std::mutex pool_mutex_;
  std::shared_ptr<db::ReadPool> pool_;         // guarded by pool_mutex_
  std::optional<db::FileIdentity> pool_file_;  // guarded by pool_mutex_
  const std::shared_ptr<detail::WriterSlot> writer_ = std::make_shared<detail::WriterSlot>();
  std::mutex stamp_mutex_;
  std::unique_ptr<db::Connection> stamp_conn_;      // guarded by stamp_mutex_
  std::optional<db::FileIdentity> stamp_file_;      // guarded by stamp_mutex_
  std::uint64_t stamp_openings_ = 0;                // guarded by stamp_mutex_
  std::chrono::steady_clock::time_point stamp_read_;  // guarded by stamp_mutex_
  struct Remembered {
    std::string key;
    ChangeStamp stamp;
    Json value;
  };
  struct Making {
    std::string key;
    ChangeStamp stamp;
    std::shared_future<std::optional<Json>> result;
  };
  std::mutex remembered_mutex_;
  std::vector<Remembered> remembered_;  // guarded by remembered_mutex_, least recently made first
  std::vector<std::shared_ptr<Making>> making_;  // guarded by remembered_mutex_
  std::mutex closer_mutex_;
  std::condition_variable closer_wake_;
  bool closer_stopping_ = false;  // guarded by closer_mutex_
  util::Thread closer_;           // last: started once everything it reads is made
};

}  // namespace lumatrove::server
