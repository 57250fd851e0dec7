// Pools of read-only catalog connections, one per catalog file, and the concurrent read runner.
#include "lumatrove/db/read_pool.h"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <system_error>
#include <exception>
#include <optional>
#include <thread>

#include "lumatrove/db/unwritable_folder.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/thread.h"

namespace lumatrove::db {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.db.read_pool");
  return logger;
}

// Kept pools, most recently used last.
std::mutex g_pools_mutex;
std::vector<std::shared_ptr<ReadPool>> g_pools;

// Closes idle connections of every pool that keeps some, about once a second; its thread runs
// only while some pool keeps idle connections.
class IdleCloser {
 public:
  // Stops the thread and joins it; no thread starts afterwards (the program is ending).
  void stop_and_join() noexcept {
    util::Thread thread;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      thread = std::move(thread_);
    }
    // Destroyed here, without the lock: stopped, woken and joined.
  }

  // `pool` keeps idle connections now. Never throws: without a thread they stay open until the
  // next return starts one.
  void watch(const std::weak_ptr<ReadPool>& pool) noexcept {
    if (pool.expired()) return;
    try {
      std::lock_guard lock(mutex_);
      add_locked(pool);
      if (running_ || stopping_) return;
      // The thread before, if any, has ended: it never takes the lock again once it cleared
      // running_, so it is joined here without waiting.
      thread_ = util::Thread("lt-idle-close", [this](std::stop_token stop) { run(stop); });
      running_ = true;
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "idle connection closer", "idle connections stay open",
                                  logging::Level::DEBUG);
    }
  }

 private:
  // Adds `pool` to the watched ones unless it is there already; the lock is held.
  void add_locked(std::weak_ptr<ReadPool> pool) {
    const auto same = [&pool](const std::weak_ptr<ReadPool>& other) {
      return !pool.owner_before(other) && !other.owner_before(pool);
    };
    if (std::none_of(pools_.begin(), pools_.end(), same)) pools_.push_back(std::move(pool));
  }

  void run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) ||
          stop.stop_requested()) {
        running_ = false;
        return;
      }
      std::vector<std::shared_ptr<ReadPool>> pools;
      for (const auto& weak : pools_) {
        if (auto pool = weak.lock()) pools.push_back(std::move(pool));
      }
      pools_.clear();
      lock.unlock();
      const auto now = std::chrono::steady_clock::now();
      bool closed = false;
      std::vector<std::weak_ptr<ReadPool>> still;
      for (const auto& pool : pools) {
        const std::size_t before = pool->idle_count();
        const std::size_t left = pool->close_idle(now);
        closed = closed || left < before;
        if (left > 0) still.push_back(pool);
      }
      pools.clear();  // a pool dropped meanwhile closes its connections here, outside the lock
      // Closed connections leave their caches in the allocator's free lists; hand them back.
      if (closed) ::malloc_trim(0);
      lock.lock();
      for (auto& weak : still) add_locked(std::move(weak));
      if (pools_.empty()) {
        running_ = false;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;  // only ever woken by a stop request
  std::vector<std::weak_ptr<ReadPool>> pools_;
  bool running_ = false;
  bool stopping_ = false;
  util::Thread thread_;
};

IdleCloser& idle_closer() {
  // Never destroyed, so that a pool returning connections while the program exits still finds
  // it; its thread is stopped and joined at exit.
  static IdleCloser* const instance = new IdleCloser();
  static const struct JoinAtExit {
    ~JoinAtExit() { instance->stop_and_join(); }
  } join_at_exit;
  return *instance;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Connection open_reader(const std::string& path) {
  Connection conn = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
  read_unchanging_when_unwritable(conn, path, [](Connection& c) {
    c.execute("PRAGMA busy_timeout = 5000");
    c.execute("PRAGMA temp_store = MEMORY");
    // No mapping and a small page cache: a pool holds up to kMaxOpen readers, and each mapping
    // of the file counts its touched pages again in the process's resident size (every reader
    // mapping a 2 GB catalog took a search past 10 GB at a million files). Reads go through the
    // system's file cache, which the readers share.
    c.execute("PRAGMA mmap_size = 0");
    c.execute("PRAGMA cache_size = " + std::to_string(-static_cast<std::int64_t>(
                                           ReadPool::kReaderCacheKiB)));
    // Reading the schema now keeps its parse out of the first search.
    c.scalar("SELECT count(*) FROM sqlite_master");
  });
  return conn;
}

ReadLease& ReadLease::operator=(ReadLease&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    connections_ = std::move(other.connections_);
  }
  return *this;
}

ReadLease::~ReadLease() {
  give_back();
}

void ReadLease::give_back() noexcept {
  if (pool_) pool_->give_back(connections_);
  connections_.clear();
  pool_.reset();
}

ReadPool::ReadPool(std::string path, std::uint64_t device, std::uint64_t inode, Opener open,
                   std::size_t max_open, std::chrono::milliseconds idle_limit)
    : path_(std::move(path)),
      device_(device),
      inode_(inode),
      open_(std::move(open)),
      max_open_(std::max<std::size_t>(1, max_open)),
      idle_limit_(idle_limit) {}

std::shared_ptr<ReadPool> ReadPool::make_private(std::string path, Opener open,
                                                 std::size_t max_open,
                                                 std::chrono::milliseconds idle_limit) {
  return std::make_shared<ReadPool>(std::move(path), 0, 0, std::move(open), max_open, idle_limit);
}

Connection ReadPool::take_idle() {
  Connection conn = std::move(idle_.back().conn);
  idle_.pop_back();
  return conn;
}

std::size_t ReadPool::close_idle(std::chrono::steady_clock::time_point now) noexcept {
  std::vector<Connection> closing;  // closed after the lock is released
  std::size_t left = 0;
  {
    std::lock_guard lock(mutex_);
    const auto fresh = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& idle) {
      return now - idle.since < idle_limit_;
    });
    for (auto it = idle_.begin(); it != fresh; ++it) closing.push_back(std::move(it->conn));
    idle_.erase(idle_.begin(), fresh);
    open_count_ -= std::min(open_count_, closing.size());
    left = idle_.size();
  }
  if (!closing.empty()) returned_.notify_all();
  return left;
}

Connection ReadPool::open_counted() {
  try {
    return open_(path_);
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      --open_count_;
    }
    returned_.notify_one();
    throw;
  }
}

Connection ReadPool::check_out() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) return take_idle();
    ++open_count_;
  }
  return open_counted();
}

std::optional<Connection> ReadPool::check_out_within(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  const bool had_one =
      returned_.wait_for(lock, wait, [this] { return !idle_.empty() || open_count_ < max_open_; });
  if (!had_one) return std::nullopt;
  if (!idle_.empty()) return take_idle();
  ++open_count_;
  lock.unlock();
  return open_counted();
}

std::size_t ReadPool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_count_;
}

std::size_t ReadPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void ReadPool::check_in(Connection conn) noexcept {
  std::vector<Connection> one;
  one.push_back(std::move(conn));
  give_back(one);
}

std::shared_ptr<ReadPool> ReadPool::for_catalog(const Connection& conn) {
  try {
    if (!conn.is_open()) return nullptr;
    const std::string& path = conn.path();
    if (path.empty() || path.front() != '/') return nullptr;  // memory, temporary or a URI
    const auto identity = file_identity(path);
    if (!identity) return nullptr;
    std::lock_guard lock(g_pools_mutex);
    const auto found = std::find_if(g_pools.begin(), g_pools.end(),
                                    [&path](const auto& pool) { return pool->path_ == path; });
    std::shared_ptr<ReadPool> pool;
    if (found != g_pools.end()) {
      if ((*found)->device_ == identity->device && (*found)->inode_ == identity->inode) {
        pool = *found;
      }
      g_pools.erase(found);
    }
    if (!pool) pool = std::make_shared<ReadPool>(path, identity->device, identity->inode);
    g_pools.push_back(pool);
    if (g_pools.size() > kMaxCatalogs) g_pools.erase(g_pools.begin());
    return pool;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "read pool lookup", "reads run without a pool");
    return nullptr;
  }
}

void ReadPool::clear_all() noexcept {
  std::vector<std::shared_ptr<ReadPool>> dropped;
  {
    std::lock_guard lock(g_pools_mutex);
    dropped.swap(g_pools);
  }
}

ReadLease ReadPool::lease(std::size_t count) {
  ReadLease lease;
  std::size_t to_open = 0;
  {
    std::lock_guard lock(mutex_);
    to_open = count - std::min(count, idle_.size());
    if (open_count_ + to_open > max_open_) return lease;  // past the bound: none at all
    open_count_ += to_open;
    lease.pool_ = shared_from_this();
    while (lease.connections_.size() < count && !idle_.empty()) {
      lease.connections_.push_back(take_idle());
    }
  }
  // A failure below gives back what was taken, through the lease's destructor, and the slots
  // not yet opened here.
  for (; to_open > 0; --to_open) {
    try {
      lease.connections_.push_back(open_(path_));
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        open_count_ -= to_open;
      }
      returned_.notify_all();
      throw;
    }
  }
  for (auto& conn : lease.connections_) conn.execute("BEGIN");
  // The first read of each transaction fixes what it sees; these come one right after another.
  for (auto& conn : lease.connections_) conn.scalar("SELECT 1 FROM sqlite_master LIMIT 1");
  return lease;
}

void ReadPool::give_back(std::vector<Connection>& connections) noexcept {
  std::vector<Connection> kept;
  for (auto& conn : connections) {
    try {
      conn.rollback();
      if (conn.is_open() && !conn.in_transaction()) kept.push_back(std::move(conn));
    } catch (const std::exception&) {
      // A connection that cannot end its transaction is closed with it.
      util::log_swallowed_failure(log(), "read connection give-back", "closed, not kept",
                                  logging::Level::DEBUG);
    }
  }
  std::vector<Connection> closing;  // closed after the lock is released
  bool keeps_idle = false;
  {
    std::lock_guard lock(mutex_);
    std::size_t closed = connections.size() - kept.size();
    const auto now = std::chrono::steady_clock::now();
    for (auto& conn : kept) {
      if (idle_.size() >= kMaxIdle) {
        closing.push_back(std::move(conn));
        ++closed;
      } else {
        idle_.push_back(Idle{std::move(conn), now});
      }
    }
    open_count_ -= std::min(open_count_, closed);
    keeps_idle = !idle_.empty();
  }
  returned_.notify_all();
  if (keeps_idle) idle_closer().watch(weak_from_this());
}

namespace {

// Threads kept waiting for tasks between searches: a new thread costs its stack and its first
// allocations every time, which is more than many of the reads it would run.
class Workers {
 public:
  // Runs `task` on a waiting thread, or on a new one when every waiting thread already has a task
  // coming. Throws std::system_error when no thread can be made (the task is then not run).
  void start(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (waiting_ > queue_.size()) {
      queue_.push_back(std::move(task));
      wake_.notify_one();
      return;
    }
    if (stopping_) {
      throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                              "search readers are stopped");
    }
    // Those that ended since are joined now: none of them takes the lock again.
    ended_.clear();
    // Put in the list before its thread can take the lock to look for itself there.
    running_.emplace_back("lt-search-read", [this, first = std::move(task)](std::stop_token stop) {
      first();
      serve(stop);
    });
  }

  // Stops the waiting threads and joins every thread; no thread starts afterwards (the program
  // is ending). Tasks already queued still run.
  void stop_and_join() noexcept {
    std::list<util::Thread> running, ended;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& thread : running_) thread.request_stop();
      running.swap(running_);
      ended.swap(ended_);
    }
    // Joined here, without the lock.
  }

 private:
  void serve(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!queue_.empty()) {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      // Counted while it waits, so that start never queues more tasks than threads wait.
      ++waiting_;
      const bool woken = wake_.wait_for(lock, stop, std::chrono::seconds(60),
                                        [this] { return !queue_.empty(); });
      --waiting_;
      if (!woken) break;  // idle for long or stopped: the pool grows again when asked
    }
    // A thread cannot join itself: it moves its own handle aside for the next start to join.
    const auto self = std::find_if(running_.begin(), running_.end(), [](const util::Thread& t) {
      return t.id() == std::this_thread::get_id();
    });
    if (self != running_.end()) ended_.splice(ended_.end(), running_, self);
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
  std::list<util::Thread> running_, ended_;
};

Workers& workers() {
  // Never destroyed, so that a search started while the program exits still finds it; its
  // threads are stopped and joined at exit.
  static Workers* const instance = new Workers();
  static const struct JoinAtExit {
    ~JoinAtExit() { instance->stop_and_join(); }
  } join_at_exit;
  return *instance;
}

}  // namespace

void run_concurrently(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::exception_ptr> errors(tasks.size());
  std::mutex mutex;
  std::condition_variable done;
  std::size_t running = 0;
  const auto finish = [&] {
    std::lock_guard lock(mutex);
    if (--running == 0) done.notify_all();
  };
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    try {
      workers().start([&, i] {
        try {
          tasks[i]();
        } catch (...) {
          errors[i] = std::current_exception();
        }
        finish();
      });
    } catch (...) {
      // No thread to be had: the task runs here instead.
      finish();
      try {
        tasks[i]();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  }
  if (!tasks.empty()) {
    try {
      tasks[0]();
    } catch (...) {
      errors[0] = std::current_exception();
    }
  }
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return running == 0; });
  }
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

ReadLease lease_beside(const Connection& conn, std::size_t count, const logging::Logger& logger,
                       std::string_view where, std::string_view consequence) {
  if (conn.in_transaction()) return {};
  const auto pool = ReadPool::for_catalog(conn);
  if (!pool) return {};
  try {
    return pool->lease(count);
  } catch (...) {
    util::log_swallowed_failure(logger, where, consequence);
    return {};
  }
}

}  // namespace lumatrove::db
