// The per-catalog instance lock: at most one launched server per catalog, and the instance token
// that server reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lumatrove/launcher/port_plan.h"
#include "lumatrove/util/json.h"

namespace lumatrove::launcher {

namespace fs = std::filesystem;

inline constexpr int kLockFormat = 1;

// Whether the process `pid` that wrote a lock at `written_at` (epoch seconds, when known) still
// runs; only queries, never signals.
using PidAlive = std::function<bool(long pid, std::optional<std::int64_t> written_at)>;

// The answer of an acquisition attempt.
struct LockState {
  std::string status;  // "acquired", "held-live", "held-unverified" or "error"
  std::optional<Json> payload{};
  std::string detail{};
};

// "locks" in the data directory (default: the launcher's).
fs::path lock_dir_for(const std::optional<fs::path>& data_dir = std::nullopt);
// lock_dir_for(data_dir)/"lumatrove-" + 12 hex digits of SHA-256(absolute db path) + ".lock".
fs::path lock_path_for(const std::string& db_path,
                       const std::optional<fs::path>& data_dir = std::nullopt);

// The lock file's JSON object, or nothing when it is missing, unreadable, not JSON or not an
// object. Never throws.
std::optional<Json> read_payload(const fs::path& path);

// A process with this id runs and started no later than the lock was written (an id that a later
// process reuses does not count). Never throws.
bool default_pid_alive(long pid, std::optional<std::int64_t> written_at);

struct InstanceLockOptions {
  std::optional<long> pid{};  // default: this process
  std::string host = kDefaultHost;
  int port = kDefaultPort;
  std::string db_path{};                  // made absolute; "" when none
  PidAlive pid_alive{};                   // default: default_pid_alive
  InstanceProbe probe{};                  // default: probe_instance
  std::function<std::int64_t()> clock{};  // wall clock, epoch seconds
};

// One launch's lock. Acquisition and release of one lock file are serialised between processes
// by an advisory lock on a companion ".guard" file, so judging a lock stale and replacing it is
// one step: two launches that find the same stale lock cannot both take it. Used by one thread at
// a time; token() may be read from any thread.
class InstanceLock {
 public:
  explicit InstanceLock(fs::path path, InstanceLockOptions options = {});
  ~InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const fs::path& path() const { return path_; }
  // 32 lower-case hex digits of a random version-4 UUID, made with the object.
  const std::string& token() const { return token_; }
  bool holds() const { return created_; }

  // Takes the lock when no file exists or the existing one is stale (malformed, or its process is
  // gone and no copy of this system serving this catalog answers on its port); otherwise reports
  // the holder. A copy that answers on the recorded port but serves another catalog is not the
  // holder. Never throws.
  LockState acquire();
  // Removes the file when this object created it and it still carries this token; true when
  // removed. Never throws.
  bool release() noexcept;

 private:
  bool try_create();  // throws RuntimeError for any failure but an existing name
  LockState replace_stale(const std::string& why);
  LockState judge_locked();

  fs::path path_;
  InstanceLockOptions options_;
  long pid_;
  std::string token_;
  bool created_ = false;
};

}  // namespace lumatrove::launcher
