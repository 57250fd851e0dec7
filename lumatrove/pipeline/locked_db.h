// The scan's catalog connection behind one re-entrant lock, with the window that groups the
// stages' per-file commits, the writes put off until just before a commit, and the hand-back after
// which nothing reaches the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lumatrove/util/errors.h"

namespace lumatrove::db {
class Connection;
}

namespace lumatrove::pipeline {

// Every use of a connection that more than one thread can touch goes through with(), which holds
// the lock for one routine; a routine that issues several statements never blocks itself, and no
// other thread can interleave inside it. Once retired, with() throws and the connection is never
// touched again, so a thread left behind cannot reach a connection its owner has closed.
//
// Grouped commits: while a window is set, commit_grouped() commits at most once per window and
// leaves later writes in the open transaction (visible on this connection only); flush_due()
// commits them once the window has passed. Without a window commit_grouped() commits at once.
//
// Put-off writes: defer() keeps a write that must go in just before the next commit made here, so
// that it lands in the same transaction as the writes before it and nothing runs after it until
// that commit. Full-text rows go this way: every statement that opens a savepoint while the
// full-text index has rows pending makes it write them out as a segment of their own, and so does
// a row whose id is below the last one's; so they are kept with their row id (defer_keyed) and go
// in after every other kept write, in row id order.
// Every member is thread-safe.
class LockedDb {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Keeps a reference to `conn`, which must outlive every use until retire(). `clock` times the
  // window (steady clock when empty).
  // Kept writes past this many bytes are committed without waiting for the window.
  static constexpr std::size_t kDeferBudgetBytes = 16 * 1024 * 1024;

  explicit LockedDb(db::Connection& conn, Clock clock = {});
  LockedDb(const LockedDb&) = delete;
  LockedDb& operator=(const LockedDb&) = delete;

  // Runs `f(connection)` under the lock and returns its result. Throws RuntimeError once retired.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    Access access(*this);
    return std::forward<F>(f)(conn_);
  }

  // Starts grouping commits into windows of `window`; a zero window ends grouping and commits what
  // is pending. Throws SqliteError.
  void group_commits(std::chrono::milliseconds window);
  // The commit of one file's writes: at once without a window or when the last commit is a window
  // old, else put off to a later commit. Throws SqliteError.
  void commit_grouped();
  // Commits put-off writes once their window has passed; nothing otherwise. Throws SqliteError.
  void flush_due();
  // Commits the open transaction now, grouped or not. Throws SqliteError.
  void commit_now();

  // Keeps `write` (about `bytes` in size) to run on the connection just before the next commit,
  // after the writes kept before it. Once the kept writes pass kDeferBudgetBytes the next
  // commit_grouped() commits at once, window or not. A failing write fails the commit that runs
  // it; the writes kept after it are dropped with it.
  void defer(std::size_t bytes, std::function<void(db::Connection&)> write);
  // As defer(), for a write that goes in after every write kept without a key, in order of `key`
  // (writes of one key in the order kept).
  void defer_keyed(std::int64_t key, std::size_t bytes, std::function<void(db::Connection&)> write);
  // Runs the kept writes now without committing, for a routine that commits the connection by
  // itself. Throws what a write throws.
  void write_deferred();

  // A mark for the writes made so far; wait_committed_for() tells when they are all committed.
  std::uint64_t write_mark() const;
  // Waits at most `limit` until every write up to `mark` is committed, grouping has ended or the
  // connection is retired; answers whether that happened.
  bool wait_committed_for(std::uint64_t mark, std::chrono::milliseconds limit) const;

  // Ends grouping (committing what is pending; a refusal is rolled back) and hands the connection
  // back: later with() calls throw RuntimeError. Waits for a routine in progress. Never throws.
  void retire() noexcept;
  bool retired() const;

 private:
  // Rejects use after retire() and notes a commit the routine made itself.
  class Access {
   public:
    explicit Access(LockedDb& db);
    ~Access();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

   private:
    LockedDb& db_;
  };

  std::chrono::steady_clock::time_point now() const;
  // Runs the kept writes under mu_.
  void write_deferred_locked();
  // Runs the kept writes and commits under mu_, and records that every write so far is committed.
  void commit_locked();
  void note_committed_locked();

  std::recursive_mutex mu_;
  db::Connection& conn_;
  Clock clock_;
  std::chrono::milliseconds window_{0};
  std::chrono::steady_clock::time_point last_commit_{};
  struct Kept {
    std::optional<std::int64_t> key;
    std::function<void(db::Connection&)> write;
  };
  std::vector<Kept> deferred_;
  std::size_t deferred_bytes_ = 0;

  // Guards the marks and the flags the waiters read; taken after mu_, never before it.
  mutable std::mutex mark_mu_;
  mutable std::condition_variable committed_cv_;
  std::uint64_t written_ = 0;
  std::uint64_t committed_ = 0;
  bool grouping_ = false;
  bool retired_ = false;
};

}  // namespace lumatrove::pipeline
