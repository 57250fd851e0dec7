// The catalog connections requests use: pooled read-only readers and one writer, per catalog file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/read_pool.h"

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

class CatalogHandles;

namespace detail {
// The writer and its lock, shared with every WriteHandle so a handle outlives a catalog switch.
struct WriterSlot {
  std::mutex mutex;
  std::unique_ptr<db::Connection> conn;  // guarded by mutex
  // The file the writer has open.
  std::optional<db::FileIdentity> file;  // guarded by mutex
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
  ReadHandle(std::shared_ptr<db::ReadPool> pool, db::Connection conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<db::ReadPool> pool_;
  db::Connection conn_;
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
  WriteHandle(std::shared_ptr<detail::WriterSlot> slot, std::unique_lock<std::mutex> lock)
      : slot_(std::move(slot)), lock_(std::move(lock)), conn_(slot_->conn.get()) {}
  std::shared_ptr<detail::WriterSlot> slot_;  // declared before the lock, so released after it
  std::unique_lock<std::mutex> lock_;
  db::Connection* conn_;
};

// The connections to one catalog file, each opened once and kept: idle readers in a db::ReadPool
// and one writer. A file replaced at the path (another file, or none) is noticed on the next
// reader() or writer(), which then open afresh. Applies no schema: the server migrates the
// catalog when it starts and when it switches catalogs, before making these. Thread-safe.
class CatalogHandles {
 public:
  explicit CatalogHandles(std::string path, CatalogOpeners openers = {});
  ~CatalogHandles();
  CatalogHandles(const CatalogHandles&) = delete;
  CatalogHandles& operator=(const CatalogHandles&) = delete;

  // The catalog path the handles were made for. Never throws; thread-safe.
  const std::string& path() const { return path_; }

  // An idle reader, or a new one when all are checked out. Throws db::SqliteError when one cannot
  // be opened (a catalog file that does not exist is not created). Thread-safe.
  ReadHandle reader();
  // The writer, opened on first use and kept; waits while another thread holds it. Throws
  // db::SqliteError when it cannot be opened. Thread-safe.
  WriteHandle writer();
  // Opens one reader and the writer now, so requests open nothing. Throws db::SqliteError.
  // Thread-safe.
  void warm_up();

 private:
  std::shared_ptr<db::ReadPool> current_pool();

  const std::string path_;
  const CatalogOpeners openers_;
  std::mutex pool_mutex_;
  std::shared_ptr<db::ReadPool> pool_;         // guarded by pool_mutex_
  std::optional<db::FileIdentity> pool_file_;  // guarded by pool_mutex_
  const std::shared_ptr<detail::WriterSlot> writer_ = std::make_shared<detail::WriterSlot>();
};

}  // namespace lumatrove::server
