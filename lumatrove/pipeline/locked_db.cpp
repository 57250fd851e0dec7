// The locked scan connection: grouped commits, commit marks and the hand-back.
#include "lumatrove/pipeline/locked_db.h"

#include <algorithm>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/log_failure.h"

namespace lumatrove::pipeline {

namespace {

// Made once: the catches below sit in a destructor and in noexcept code.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.pipeline.locked_db");
  return logger;
}

}  // namespace

LockedDb::Access::Access(LockedDb& db) : db_(db) {
  if (db_.retired_) throw RuntimeError("the scan's catalog connection has been handed back");
}

LockedDb::Access::~Access() {
  // A routine that committed by itself (a query that commits) has made every write visible, unless
  // some are still kept for the next commit.
  try {
    if (db_.deferred_.empty() && !db_.conn_.in_transaction()) db_.note_committed_locked();
  } catch (...) {
    // A closed connection: the routine has already failed with it.
    util::log_swallowed_failure(log(), "commit mark after a routine", "no mark moved",
                                logging::Level::DEBUG);
  }
}

LockedDb::LockedDb(db::Connection& conn, Clock clock) : conn_(conn), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point LockedDb::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void LockedDb::note_committed_locked() {
  std::lock_guard lock(mark_mu_);
  if (committed_ == written_) return;
  committed_ = written_;
  committed_cv_.notify_all();
}

void LockedDb::write_deferred_locked() {
  // Taken out first: a write that fails is not run again by a later commit.
  std::vector<Kept> writes;
  writes.swap(deferred_);
  deferred_bytes_ = 0;
  // The writes without a key first, as kept; then the keyed ones by key.
  std::stable_sort(writes.begin(), writes.end(), [](const Kept& a, const Kept& b) {
    return b.key && (!a.key || *a.key < *b.key);
  });
  try {
    for (auto& kept : writes) kept.write(conn_);
  } catch (...) {
    // The transaction holds some files' writes without their kept rows: none of it may be
    // committed.
    try {
      conn_.rollback();
    } catch (...) {
      // The first failure is the one that counts.
      util::log_swallowed_failure(log(), "rollback of put-off writes");
    }
    throw;
  }
}

void LockedDb::commit_locked() {
  write_deferred_locked();
  conn_.commit();
  last_commit_ = now();
  note_committed_locked();
}

void LockedDb::group_commits(std::chrono::milliseconds window) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Access access(*this);
  window_ = window.count() > 0 ? window : std::chrono::milliseconds{0};
  if (window_.count() > 0) {
    last_commit_ = now();
    std::lock_guard marks(mark_mu_);
    grouping_ = true;
    return;
  }
  // Waiters stop waiting once the commit is done, or once it has failed: no window is left that
  // could commit their writes later.
  struct EndGrouping {
    LockedDb& db;
    ~EndGrouping() {
      {
        std::lock_guard marks(db.mark_mu_);
        db.grouping_ = false;
      }
      db.committed_cv_.notify_all();
    }
  } end{*this};
  commit_locked();
}

void LockedDb::commit_grouped() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Access access(*this);
  {
    std::lock_guard marks(mark_mu_);
    ++written_;
  }
  if (window_.count() > 0 && now() - last_commit_ < window_ &&
      deferred_bytes_ < kDeferBudgetBytes) {
    return;
  }
  commit_locked();
}

void LockedDb::defer(std::size_t bytes, std::function<void(db::Connection&)> write) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Access access(*this);
  deferred_.push_back({std::nullopt, std::move(write)});
  deferred_bytes_ += bytes;
}

void LockedDb::defer_keyed(std::int64_t key, std::size_t bytes,
                           std::function<void(db::Connection&)> write) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Access access(*this);
  deferred_.push_back({key, std::move(write)});
  deferred_bytes_ += bytes;
}

void LockedDb::write_deferred() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Access access(*this);
  write_deferred_locked();
}

void LockedDb::flush_due() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Access access(*this);
  if (window_.count() > 0 && now() - last_commit_ >= window_) commit_locked();
}

void LockedDb::commit_now() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Access access(*this);
  commit_locked();
}

std::uint64_t LockedDb::write_mark() const {
  std::lock_guard lock(mark_mu_);
  return written_;
}

bool LockedDb::wait_committed_for(std::uint64_t mark, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mark_mu_);
  return committed_cv_.wait_for(lock, limit,
                                [&] { return committed_ >= mark || !grouping_ || retired_; });
}

void LockedDb::retire() noexcept {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (retired_) return;
  try {
    if (window_.count() > 0 || !deferred_.empty()) {
      window_ = std::chrono::milliseconds{0};
      commit_locked();
    }
  } catch (const std::exception& e) {
    log().warning(std::string("retire: put-off commits refused: ") + e.what());
    deferred_.clear();
    deferred_bytes_ = 0;
    try {
      conn_.rollback();
    } catch (...) {
      // The connection's owner closes it, which rolls back as well.
      util::log_swallowed_failure(log(), "retire rollback");
    }
  }
  {
    std::lock_guard marks(mark_mu_);
    grouping_ = false;
    retired_ = true;
  }
  committed_cv_.notify_all();
}

bool LockedDb::retired() const {
  std::lock_guard lock(mark_mu_);
  return retired_;
}

}  // namespace lumatrove::pipeline
