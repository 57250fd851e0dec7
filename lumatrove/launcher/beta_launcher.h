// The launcher's data directory and the files named after it, the loopback bind probe and port
// choice, the page address, the default watcher starter and page opener, and the provision marker
// of the isolated runtime folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lumatrove/system/constants.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/json_fwd.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/net.h"

namespace lumatrove::launcher {

namespace fs = std::filesystem;

// The data directory's files, the default address and the bind probe are shared with the
// tools below the launcher.
using logging::default_data_dir;
using lumatrove::kDefaultHost;
using lumatrove::kDefaultPort;
using paths::db_path_for;
using paths::kDbFileName;
using paths::kLogDirName;
using paths::kLogFileName;
using paths::log_path_for;
using paths::pinned_dependency_list;
using util::port_available;
// The isolated runtime folder: an install prefix of the program inside the data directory
// (`cmake --install build --prefix DATA/beta-venv` fills it).
inline constexpr const char* kVenvDirName = "beta-venv";
inline constexpr const char* kMarkerName = ".lumatrove-provision.json";
inline constexpr int kMarkerFormat = 1;

// data_dir/"beta-venv". Never throws.
fs::path default_venv_dir(const std::optional<fs::path>& data_dir = std::nullopt);
// The program inside the isolated runtime folder: Scripts/lumatrove.exe on Windows or when that
// file exists, else bin/lumatrove. Never throws.
fs::path venv_runtime(const fs::path& venv_dir, Platform platform = current_platform());
// venv_dir/".lumatrove-provision.json".
fs::path marker_path(const fs::path& venv_dir);

// The marker's JSON object; nothing when it is missing, unreadable, not JSON or not an object.
// Never throws.
std::optional<Json> read_marker(const fs::path& venv_dir);
// Writes {"format": 1, "requirements_hash", "written_at": now} in place (one line, sorted keys, no
// line end) and returns the path; nothing on a file-system error (no folder is created), with
// the system's reason in `error` when given. Never throws.
std::optional<fs::path> write_marker(const fs::path& venv_dir, const std::string& expected_hash,
                                     std::optional<std::int64_t> now_epoch = std::nullopt,
                                     std::string* error = nullptr);
// SHA-256 (64 lower-case hex digits) over the list file's bytes (none when unreadable), a zero
// byte, the version, a zero byte and the commit. Never throws.
std::string requirements_hash(const fs::path& requirements_path,
                              const std::string& app_version = "",
                              const std::string& build_commit = "");
// The runtime executable exists and the marker is a non-empty object whose requirements_hash is
// `expected_hash`. Never throws.
bool venv_is_valid(const fs::path& venv_dir, const std::string& expected_hash,
                   Platform platform = current_platform());
// "valid" or "needs-provision".
std::string venv_status(const fs::path& venv_dir, const std::string& expected_hash,
                        Platform platform = current_platform());

using PortProbe = std::function<bool(const std::string& host, int port)>;

// `preferred` when free, else the first free port of preferred+1 .. preferred+max_offset (none
// above 65535). Throws RuntimeError "no free local port found near ..." when none is free.
int choose_port(const std::string& host, int preferred, const PortProbe& probe = port_available,
                int max_offset = 20);

// "http://HOST:PORT/".
std::string app_url(const std::string& host, int port);

// Starts `target` on a thread named "lt-browser-open" that nothing waits for; it never keeps the
// process alive, and is joined once it has ended. Throws std::system_error when no thread can be
// started.
void default_spawn(std::function<void()> target);

// Shows the page through the app window (open_window); the answer is not needed by callers.
void default_opener(const std::string& url);

}  // namespace lumatrove::launcher
