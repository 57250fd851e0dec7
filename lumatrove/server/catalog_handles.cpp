// Pooled readers and the one writer of a catalog file, within their bounds.
#include "lumatrove/server/catalog_handles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "lumatrove/server/http.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::server {

namespace {

constexpr std::string_view kSqliteHeader("SQLite format 3\0", 16);

// The readers this thread holds now, by pool: a second reader for the same thread is handed out
// past the bound, so that nested reads never wait on their own thread. A plain array, so that a
// thread's first read registers no destructor: that registration takes the dynamic loader's lock,
// which a library being loaded on another thread holds for tens of milliseconds.
struct HeldReaders {
  static constexpr int kPools = 16;
  const db::ReadPool* pools[kPools];
  int counts[kPools];
  int used;
};
thread_local HeldReaders t_held{};

// The count for `pool`, or null when this thread already holds readers of kPools other pools
// (it is then not recorded, and a nested read of it waits like any other).
int* held_by_this_thread(const db::ReadPool* pool) {
  for (int i = 0; i < t_held.used; ++i) {
    if (t_held.pools[i] == pool) return &t_held.counts[i];
  }
  if (t_held.used == HeldReaders::kPools) return nullptr;
  const int slot = t_held.used++;
  t_held.pools[slot] = pool;
  t_held.counts[slot] = 0;
  return &t_held.counts[slot];
}

bool this_thread_holds(const db::ReadPool* pool) {
  for (int i = 0; i < t_held.used; ++i) {
    if (t_held.pools[i] == pool) return t_held.counts[i] > 0;
  }
  return false;
}

void release_from_this_thread(const db::ReadPool* pool) noexcept {
  for (int i = 0; i < t_held.used; ++i) {
    if (t_held.pools[i] != pool) continue;
    if (--t_held.counts[i] <= 0) {
      const int last = --t_held.used;
      t_held.pools[i] = t_held.pools[last];
      t_held.counts[i] = t_held.counts[last];
    }
    return;
  }
}

[[noreturn]] void refuse(const CatalogProblem& problem) {
  throw HttpError(503, problem.message, "catalog-" + problem.state);
}

}  // namespace

std::optional<CatalogProblem> catalog_problem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return CatalogProblem{"missing", "The catalog file is missing: " + path +
                                           ". It was moved or deleted while Lumatrove was "
                                           "running; restore it, or open another catalog."};
    }
    return CatalogProblem{"unreadable", "The catalog file cannot be read: " + path + " (" +
                                            std::strerror(errno) + ")."};
  }
  if (!S_ISREG(st.st_mode)) {
    return CatalogProblem{"unreadable", "The catalog path is not a file: " + path + "."};
  }
  // Read through SQLite's file layer: a descriptor of our own, closed, would drop the locks this
  // process's connections hold on the catalog.
  std::string head;
  try {
    head = db::read_file_head(path, kSqliteHeader.size());
  } catch (const std::system_error& e) {
    return CatalogProblem{"unreadable", "The catalog file cannot be read: " + path + " (" +
                                            e.code().message() + ")."};
  }
  if (head != kSqliteHeader) {
    return CatalogProblem{"unreadable", "The catalog file is no longer a catalog: " + path +
                                            " was emptied or overwritten while Lumatrove was "
                                            "running; restore it from a backup, or open another "
                                            "catalog."};
  }
  return std::nullopt;
}

ReadHandle::ReadHandle(std::shared_ptr<db::ReadPool> pool, db::Connection conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {
  if (int* held = held_by_this_thread(pool_.get())) {
    ++*held;
    counted_ = true;
  }
}

ReadHandle::~ReadHandle() {
  if (!pool_) return;
  if (counted_) release_from_this_thread(pool_.get());
  pool_->check_in(std::move(conn_));
}

WriteHandle::WriteHandle(WriteHandle&& other) noexcept
    : slot_(std::move(other.slot_)),
      lock_(std::move(other.lock_)),
      conn_(std::exchange(other.conn_, nullptr)) {}

WriteHandle::~WriteHandle() {
  if (slot_ && lock_.owns_lock()) slot_->released = std::chrono::steady_clock::now();
  // What the holder did not commit is not left for the next request to commit.
  if (!conn_ || !conn_->is_open() || !conn_->in_transaction()) return;
  try {
    conn_->rollback();
  } catch (const std::exception&) {
    util::log_swallowed_failure(logging::get_logger("server"), "catalog writer: rollback",
                                "the transaction stays open");
  }
}

CatalogHandles::CatalogHandles(std::string path, CatalogOpeners openers, CatalogLimits limits)
    : path_(std::move(path)),
      openers_(std::move(openers)),
      limits_(limits),
      pool_(make_pool()),
      pool_file_(db::file_identity(path_)) {
  try {
    closer_ = util::Thread("catalog-idle", [this](std::stop_token) { run_idle_closer(); });
  } catch (const std::system_error&) {
    util::log_swallowed_failure(logging::get_logger("server"), "catalog idle closer",
                                "the writer stays open");
  }
}

CatalogHandles::~CatalogHandles() {
  {
    std::lock_guard lock(closer_mutex_);
    closer_stopping_ = true;
  }
  closer_wake_.notify_all();
  if (closer_.joinable()) closer_.join();
}

void CatalogHandles::run_idle_closer() noexcept {
  const auto tick = std::clamp<std::chrono::milliseconds>(limits_.idle_close / 3,
                                                          std::chrono::milliseconds(10),
                                                          std::chrono::seconds(1));
  std::unique_lock lock(closer_mutex_);
  while (!closer_wake_.wait_for(lock, tick, [this] { return closer_stopping_; })) {
    lock.unlock();
    close_idle(std::chrono::steady_clock::now());
    lock.lock();
  }
}

void CatalogHandles::close_idle(std::chrono::steady_clock::time_point now) noexcept {
  std::unique_ptr<db::Connection> writer, stamp;  // closed after the locks are let go
  {
    std::unique_lock lock(writer_->mutex, std::try_to_lock);
    if (lock.owns_lock() && writer_->conn && now - writer_->released >= limits_.idle_close) {
      writer = std::move(writer_->conn);
    }
  }
  {
    std::lock_guard lock(stamp_mutex_);
    if (stamp_conn_ && now - stamp_read_ >= limits_.idle_close) stamp = std::move(stamp_conn_);
  }
}

std::shared_ptr<db::ReadPool> CatalogHandles::make_pool() const {
  return db::ReadPool::make_private(path_, openers_.reader, limits_.readers, limits_.idle_close);
}

std::shared_ptr<db::ReadPool> CatalogHandles::current_pool() {
  const std::optional<db::FileIdentity> file = db::file_identity(path_);
  std::lock_guard lock(pool_mutex_);
  // Readers of a file that is no longer at the path would go on answering from it.
  if (file != pool_file_) {
    pool_ = make_pool();
    pool_file_ = file;
  }
  return pool_;
}

ReadHandle CatalogHandles::reader() {
  if (const auto problem = catalog_problem(path_)) refuse(*problem);
  std::shared_ptr<db::ReadPool> pool = current_pool();
  if (this_thread_holds(pool.get())) return ReadHandle(pool, pool->check_out());
  std::optional<db::Connection> conn = pool->check_out_within(limits_.wait);
  if (!conn) {
    throw HttpError(503, "The catalog is busy with other requests; try again in a moment.",
                    "catalog-busy");
  }
  return ReadHandle(std::move(pool), std::move(*conn));
}

WriteHandle CatalogHandles::writer() {
  if (const auto problem = catalog_problem(path_)) refuse(*problem);
  std::unique_lock lock(writer_->mutex, std::defer_lock);
  if (!lock.try_lock_for(limits_.wait)) {
    throw HttpError(503, "The catalog is busy with another change; try again in a moment.",
                    "catalog-busy");
  }
  std::unique_ptr<db::Connection>& conn = writer_->conn;
  if (conn && conn->is_open() && db::file_identity(path_) != writer_->file) conn.reset();
  if (!conn || !conn->is_open()) {
    // Checked again under the lock: the writer's opener would create a file that is not there.
    if (const auto problem = catalog_problem(path_)) refuse(*problem);
    conn = std::make_unique<db::Connection>(openers_.writer(path_));
    writer_->file = db::file_identity(path_);
  }
  return WriteHandle(writer_, std::move(lock));
}

std::optional<CatalogHandles::ChangeStamp> CatalogHandles::change_stamp() {
  try {
    if (catalog_problem(path_)) return std::nullopt;
    const std::optional<db::FileIdentity> file = db::file_identity(path_);
    if (!file) return std::nullopt;
    std::lock_guard lock(stamp_mutex_);
    if (!stamp_conn_ || !stamp_conn_->is_open() || file != stamp_file_) {
      stamp_conn_.reset();
      stamp_conn_ = std::make_unique<db::Connection>(openers_.reader(path_));
      stamp_file_ = file;
      ++stamp_openings_;
    }
    stamp_read_ = std::chrono::steady_clock::now();
    // SQLite changes a connection's data version whenever another connection has committed.
    const Json version = stamp_conn_->scalar("PRAGMA data_version");
    if (!version.is_number_integer()) return std::nullopt;
    return ChangeStamp{stamp_openings_, version.get<std::int64_t>()};
  } catch (const std::exception&) {
    util::log_swallowed_failure(logging::get_logger("server"), "catalog change stamp",
                                "answers are read afresh", logging::Level::DEBUG);
    std::lock_guard lock(stamp_mutex_);
    stamp_conn_.reset();
    return std::nullopt;
  }
}

std::optional<Json> CatalogHandles::remembered(
    const std::string& key, const std::function<std::optional<Json>()>& make) {
  const std::optional<ChangeStamp> stamp = change_stamp();
  if (!stamp) return make();
  std::promise<std::optional<Json>> promise;
  std::shared_ptr<Making> mine;
  std::shared_future<std::optional<Json>> theirs;
  {
    std::lock_guard lock(remembered_mutex_);
    for (const Remembered& kept : remembered_) {
      if (kept.key == key && kept.stamp == *stamp) return kept.value;
    }
    for (const auto& making : making_) {
      if (making->key == key && making->stamp == *stamp) theirs = making->result;
    }
    if (!theirs.valid()) {
      mine = std::make_shared<Making>(Making{key, *stamp, promise.get_future().share()});
      making_.push_back(mine);
    }
  }
  if (theirs.valid()) {
    // The same value for the same contents is being made on another thread: wait for it
    // rather than make it again beside it (what it throws is thrown here too).
    std::optional<Json> value = theirs.get();
    if (value) return value;
    return make();  // it made nothing to keep: this caller's own answer
  }
  const auto forget = [this, &mine] {
    std::erase_if(making_, [&mine](const auto& making) { return making == mine; });
  };
  std::optional<Json> value;
  try {
    value = make();
  } catch (...) {
    {
      std::lock_guard lock(remembered_mutex_);
      forget();
    }
    promise.set_exception(std::current_exception());
    throw;
  }
  {
    std::lock_guard lock(remembered_mutex_);
    forget();
    if (value) {
      std::erase_if(remembered_, [&key](const Remembered& kept) { return kept.key == key; });
      if (remembered_.size() >= kRememberedValues) remembered_.erase(remembered_.begin());
      remembered_.push_back(Remembered{key, *stamp, *value});
    }
  }
  promise.set_value(value);
  return value;
}

void CatalogHandles::warm_up() {
  { ReadHandle first = reader(); }
  { WriteHandle opened = writer(); }
  change_stamp();
}

}  // namespace lumatrove::server
