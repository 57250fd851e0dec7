// Which catalog file a launch means, and its classification without changing or opening it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lumatrove/util/host.h"

namespace lumatrove::db {

namespace fs = std::filesystem;

inline constexpr const char* kDbOk = "ok";
inline constexpr const char* kDbMissing = "missing";
inline constexpr const char* kDbUnreadable = "unreadable";
inline constexpr const char* kDbNotWritable = "not-writable";
inline constexpr const char* kDbEmpty = "empty";
inline constexpr const char* kDbNotSqlite = "not-sqlite";

inline constexpr const char* kEnvDb = "LUMATROVE_DB";

struct DbResolution {
  std::string path;
  std::string source;  // "--db", "env", "default", "config" or "setup"
  std::string state;   // one of the six DB_* states
  std::int64_t size = 0;
  std::string detail;  // empty for "ok"
};

// The absolute catalog path and where it came from: `db_arg` ("--db"), else LUMATROVE_DB ("env"),
// else lumatrove.db in the launcher's data directory ("default"); empty texts count as unset.
// Never throws.
std::pair<std::string, std::string> resolve_db_argument(const std::optional<std::string>& db_arg,
                                                        const Env& env = process_env());

// The operating-system tests of the check; the defaults ask the system (tests simulate denials).
struct CheckProbes {
  // Whether the file may be opened for reading and writing (asked of the system, never opened:
  // closing a descriptor of it would drop the locks of this process's connections on it);
  // nothing when it may, else the error text.
  std::function<std::optional<std::string>(const fs::path&)> open_for_update{};
  // The write-access test of a folder.
  std::function<bool(const fs::path&)> dir_writable{};
};

// Classifies the file at `path`: missing, unreadable, empty, not-sqlite, not-writable or ok (in
// that order of tests). Never throws, never creates or changes the file, never opens it as a
// database.
DbResolution check_db(const std::string& path, const std::string& source,
                      const CheckProbes& probes = {});

// The display form: "~" plus the rest for a path under the home folder (unless `verbose`),
// otherwise unchanged.
std::string shorten(const std::string& path, bool verbose = false,
                    const std::optional<fs::path>& home = {});

}  // namespace lumatrove::db
