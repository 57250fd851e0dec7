// Read-only connections to catalog files, kept open between searches and leased in groups whose
// read transactions start together, and a runner that spreads reads over them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::db {

class ReadPool;

// The regular file at `path`, by device and inode: what tells a file replaced at a path from the
// one that was there. Nothing when no regular file is there. Never throws.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::string& path);

// A read-only connection to the catalog file at `path` with the readers' settings (busy time-out,
// temporary tables in memory, the file mapped), its schema already read. Never creates the file.
// Throws SqliteError when it cannot be opened.
Connection open_reader(const std::string& path);

// Connections leased from one ReadPool. Each is inside a read transaction begun before the lease
// was handed out, so each sees the catalog as it was then (a commit that lands while the
// transactions are being begun may be seen by the later ones only). Destroying the lease ends the
// transactions and gives the connections back. A lease and each of its connections serve one
// thread at a time.
class ReadLease {
 public:
  ReadLease() = default;
  ReadLease(ReadLease&&) noexcept = default;
  ReadLease& operator=(ReadLease&& other) noexcept;
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ~ReadLease();

  std::size_t size() const { return connections_.size(); }
  bool empty() const { return connections_.empty(); }
  Connection& at(std::size_t index) { return connections_.at(index); }

 private:
  friend class ReadPool;
  void give_back() noexcept;

  std::shared_ptr<ReadPool> pool_;
  std::vector<Connection> connections_;
};

// The read-only connections of one catalog file: at most max_open open at once, idle and handed
// out together, of which those idle are kept for the next caller until they have been idle for
// the pool's idle limit; a closer running while any pool keeps idle connections then closes them
// (and hands freed memory back to the system), so that a burst of requests leaves no descriptors
// or caches behind once it is over. Thread-safe.
class ReadPool : public std::enable_shared_from_this<ReadPool> {
 public:
  // Opens one reader for the pool; open_reader unless told otherwise.
  using Opener = std::function<Connection(const std::string& path)>;

  // Idle connections kept per catalog; those beyond are closed when given back.
  static constexpr std::size_t kMaxIdle = 24;
  // Connections a pool has open at most, idle and handed out together, unless it was made with
  // another bound. A lease that would go past it is not made (its caller reads on its own
  // connection instead), so concurrent searches never multiply the catalog's connections.
  static constexpr std::size_t kMaxOpen = 24;
  // Catalogs whose pools are kept; the least recently used beyond them is dropped.
  static constexpr std::size_t kMaxCatalogs = 4;
  // How long a connection stays idle before it is closed, unless the pool was made with another
  // limit; the closer looks about once a second.
  static constexpr std::chrono::milliseconds kIdleLimit = std::chrono::seconds(3);

  // The pool of the catalog file that `conn` has open, made on first use; nothing for an
  // in-memory or temporary catalog, a URI, or a path that is not a regular file. A pool whose
  // file was replaced since (another file at the same path) is dropped for a new one. Never
  // throws.
  static std::shared_ptr<ReadPool> for_catalog(const Connection& conn);

  // `count` connections (opened when too few are idle), each in its own read transaction; an
  // empty lease, at once, when that many would take the pool past its bound. Throws SqliteError
  // when one cannot be opened or begun; the others are then given back.
  ReadLease lease(std::size_t count);

  // A pool of its own for the catalog at `path`, opening readers through `open`, at most
  // `max_open` at once, closing those idle for `idle_limit`; it is not among the kept ones
  // (for_catalog never returns it) and lives as long as its holders.
  static std::shared_ptr<ReadPool> make_private(std::string path, Opener open,
                                                std::size_t max_open = kMaxOpen,
                                                std::chrono::milliseconds idle_limit = kIdleLimit);

  // An idle connection, or a new one when none is idle, outside any transaction, even past the
  // bound (for a caller that already holds one of this pool's and must not wait on itself);
  // give it back with check_in. Throws SqliteError when one cannot be opened. Thread-safe.
  Connection check_out();
  // An idle connection, or a new one while the pool is below its bound; otherwise waits up to
  // `wait` for one to come back or close. Nothing when the wait ran out. Throws SqliteError when
  // one cannot be opened. Thread-safe.
  std::optional<Connection> check_out_within(std::chrono::milliseconds wait);
  // Connections open now, idle and handed out. Thread-safe.
  std::size_t open_count() const;
  // Connections idle now. Thread-safe.
  std::size_t idle_count() const;
  // Keeps `conn` among the idle ones, ending a transaction it left open; closes it instead when
  // kMaxIdle are idle or it cannot be kept. Thread-safe.
  void check_in(Connection conn) noexcept;

  // Drops every kept pool, closing its idle connections (leased ones close when given back).
  static void clear_all() noexcept;

  ReadPool(std::string path, std::uint64_t device, std::uint64_t inode, Opener open = open_reader,
           std::size_t max_open = kMaxOpen, std::chrono::milliseconds idle_limit = kIdleLimit);

  // Closes the connections idle since before `now` less the idle limit; answers how many stay
  // idle. Called by the closer. Never throws.
  std::size_t close_idle(std::chrono::steady_clock::time_point now) noexcept;

 private:
  friend class ReadLease;
  struct Idle {
    Connection conn;
    std::chrono::steady_clock::time_point since;
  };
  void give_back(std::vector<Connection>& connections) noexcept;
  // The most recently returned idle connection; the lock is held and one is idle.
  Connection take_idle();
  // Opens one connection for a slot already counted in open_; gives the slot up when it fails.
  Connection open_counted();

  const std::string path_;
  const std::uint64_t device_;
  const std::uint64_t inode_;
  const Opener open_;
  const std::size_t max_open_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Idle> idle_;  // oldest first
  std::size_t open_count_ = 0;  // idle and handed out
};

// `count` pooled connections beside `conn`, to the catalog file it has open; an empty lease when
// `conn` holds an open transaction (whose writes it alone sees), has no catalog file, or the lease
// fails, which is logged on `logger` as "<where> failed (<consequence>)". Never throws.
ReadLease lease_beside(const Connection& conn, std::size_t count, const logging::Logger& logger,
                       std::string_view where, std::string_view consequence);

// Runs every task once, tasks[0] on the calling thread and each other one on a thread of its
// own, and returns when all have ended. Rethrows the exception of the first failing task in
// list order after all have ended.
void run_concurrently(const std::vector<std::function<void()>>& tasks);

}  // namespace lumatrove::db
