// The per-catalog scan lock: an advisory lock on a file beside the catalog, held for a scan's
// life and released by the system when its process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumatrove::db {

// The lock file of a catalog: the catalog's path with ".scan-lock" appended.
std::filesystem::path scan_lock_path(const std::filesystem::path& catalog);

// Who holds a scan lock, as its holder recorded it (either part may be missing when the file
// could not be read or the holder has not written it yet).
struct ScanLockHolder {
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> started_at;  // epoch seconds

  // "pid 123, started 2026-12-16 04:30 UTC", with "pid unknown" / "start time unknown" for gaps.
  std::string describe() const;
};

// One held scan lock (flock on the lock file, so two holders conflict even within one process).
// Movable; releasing it (or the process ending) frees the catalog for the next scan. The lock
// file is left in place: removing it would let a third scan lock a file the second has unlinked.
class ScanLock {
 public:
  // Takes the catalog's lock and records this process's pid and the time in its file. Throws
  // ScanAlreadyRunningError naming the holder when another scan holds it, RuntimeError when the
  // lock file cannot be opened (its folder must exist).
  static ScanLock acquire(const std::filesystem::path& catalog);

  // The holder of the catalog's lock when a live process holds it; nothing when the lock is free
  // (a file left by a process that died counts as free) or there is no lock file. Takes no lock
  // that outlives the call. Never throws.
  static std::optional<ScanLockHolder> holder(const std::filesystem::path& catalog);

  ScanLock(ScanLock&& other) noexcept;
  ScanLock& operator=(ScanLock&& other) noexcept;
  ScanLock(const ScanLock&) = delete;
  ScanLock& operator=(const ScanLock&) = delete;
  ~ScanLock();

  const std::filesystem::path& path() const { return path_; }
  // Frees the lock now; later calls do nothing. Never throws.
  void release() noexcept;

 private:
  ScanLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace lumatrove::db
