// The launcher's data directory and the files named after it, the loopback bind probe and port
// choice, the page address, the default watcher starter and page opener, and the provision marker
// of the isolated runtime folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lumatrove/host.h"
#include "lumatrove/util/json.h"

namespace lumatrove::launcher {

namespace fs = std::filesystem;

inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 8765;
// The isolated runtime folder: an install prefix of the program inside the data directory
// (`cmake --install build --prefix DATA/beta-venv` fills it).
inline constexpr const char* VENV_DIR_NAME = "beta-venv";
inline constexpr const char* DB_FILE_NAME = "lumatrove.db";
inline constexpr const char* LOG_DIR_NAME = "logs";
inline constexpr const char* LOG_FILE_NAME = "lumatrove.log";
inline constexpr const char* MARKER_NAME = ".lumatrove-provision.json";
inline constexpr int MARKER_FORMAT = 1;

// LUMATROVE_DATA_DIR when set and not empty, used unchanged (not made absolute); otherwise
// home/".lumatrove". Never throws.
fs::path default_data_dir(const Env& env = process_env(), const std::optional<fs::path>& home = {});

// data_dir/"lumatrove.db" and data_dir/"logs"/"lumatrove.log"; no data_dir means
// default_data_dir(). Never throw.
fs::path db_path_for(const std::optional<fs::path>& data_dir = std::nullopt);
fs::path log_path_for(const std::optional<fs::path>& data_dir = std::nullopt);

// data_dir/"beta-venv". Never throws.
fs::path default_venv_dir(const std::optional<fs::path>& data_dir = std::nullopt);
// The program inside the isolated runtime folder: Scripts/lumatrove.exe on Windows or when that
// file exists, else bin/lumatrove. Never throws.
fs::path venv_runtime(const fs::path& venv_dir, Platform platform = current_platform());
// venv_dir/".lumatrove-provision.json".
fs::path marker_path(const fs::path& venv_dir);

// The set-up's list of system packages, the one pinned dependency list: scripts/packages.txt in
// the folder that holds the package (paths::bundle_resource_dir()). Never throws.
fs::path pinned_dependency_list();

// The marker's JSON object; nothing when it is missing, unreadable, not JSON or not an object.
// Never throws.
std::optional<Json> read_marker(const fs::path& venv_dir);
// Writes {"format": 1, "requirements_hash", "written_at": now} in place (one line, sorted keys, no
// line end) and returns the path; nothing on a file-system error (no folder is created). Never
// throws.
std::optional<fs::path> write_marker(const fs::path& venv_dir, const std::string& expected_hash,
                                     std::optional<std::int64_t> now_epoch = std::nullopt);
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

// True when an IPv4 stream socket can be bound to host:port right now (address reuse on, so
// sockets in TIME_WAIT do not count); never connects or disturbs the holder. "localhost" means
// 127.0.0.1; an IPv6 address or a name gives false. Never throws.
bool port_available(const std::string& host, int port);

using PortProbe = std::function<bool(const std::string& host, int port)>;

// `preferred` when free, else the first free port of preferred+1 .. preferred+max_offset (none
// above 65535). Throws RuntimeError "no free local port found near ..." when none is free.
int choose_port(const std::string& host, int preferred, const PortProbe& probe = port_available,
                int max_offset = 20);

// "http://HOST:PORT/".
std::string app_url(const std::string& host, int port);

// Starts `target` on a detached thread named "lt-browser-open"; the thread never keeps the process
// alive. Throws std::system_error when no thread can be started.
void default_spawn(std::function<void()> target);

// Shows the page through the app window (open_window); the answer is not needed by callers.
void default_opener(const std::string& url);

}  // namespace lumatrove::launcher
