// The launcher's small shared routines: data directory, bind probe, port choice and marker.
#include "lumatrove/launcher/beta_launcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "lumatrove/launcher/app_mode.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/crypto.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::launcher {

// Keeps the launcher's small steps around the isolated runtime folder, the port and the page. A
// marker file in the folder holds a hash; venv_is_valid compares it with the hash it is given, so
// with requirements_hash as the source a changed list, version or commit makes the folder count as
// needing provision. The port choice walks upwards with the probe it is handed, and the default
// starters pass their work to a thread and to open_window.
fs::path default_venv_dir(const std::optional<fs::path>& data_dir) {
  return data_dir.value_or(default_data_dir()) / kVenvDirName;
}

fs::path venv_runtime(const fs::path& venv_dir, Platform platform) {
  const fs::path windows = venv_dir / "Scripts" / "lumatrove.exe";
  std::error_code ec;
  // A failed existence check sets ec and counts as absent, which leads to the bin path.
  if (platform == Platform::windows || fs::exists(windows, ec)) return windows;
  return venv_dir / "bin" / "lumatrove";
}

fs::path marker_path(const fs::path& venv_dir) {
  return venv_dir / kMarkerName;
}

std::optional<Json> read_marker(const fs::path& venv_dir) {
  const auto text = util::read_file(marker_path(venv_dir));
  if (!text) return std::nullopt;
  try {
    Json value = util::parse_json(*text);
    // JSON of another kind, such as [] or 3, falls through to the empty answer without a log line.
    if (value.is_object()) return value;
  } catch (const std::exception&) {
    util::log_swallowed_failure(logging::get_logger("launch"), "beta launcher: reading the marker",
                                "the environment counts as unmarked", logging::Level::DEBUG);
  }
  return std::nullopt;
}

std::optional<fs::path> write_marker(const fs::path& venv_dir, const std::string& expected_hash,
                                     std::optional<std::int64_t> now_epoch, std::string* error) {
  Json marker = Json::object();
  marker["format"] = kMarkerFormat;
  marker["requirements_hash"] = expected_hash;
  marker["written_at"] = now_epoch.value_or(util::epoch_seconds_now());
  util::DumpOptions one_line;
  one_line.sort_keys = true;
  one_line.ensure_ascii = false;
  const fs::path path = marker_path(venv_dir);
  const auto failed = [&path, error](int code) -> std::optional<fs::path> {
    // Code 0 would read as success in the message, so a stream failure that left no errno is
    // reported as an I/O error.
    if (error) *error = path.string() + ": " + std::strerror(code ? code : EIO);
    return std::nullopt;
  };
  try {
    // Cleared first, so that a code reported below does not stem from an earlier call.
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return failed(errno);
    file << util::dumps(marker, one_line);
    // Closing flushes the buffer, so a full disk may show only now; the stream is therefore
    // checked again afterwards.
    file.close();
    if (!file) return failed(errno);
  } catch (const std::exception& e) {
    if (error) *error = path.string() + ": " + e.what();
    util::log_swallowed_failure(logging::get_logger("launch"), "beta launcher: writing the marker",
                                "no marker written");
    return std::nullopt;
  }
  return path;
}

std::string requirements_hash(const fs::path& requirements_path, const std::string& app_version,
                              const std::string& build_commit) {
  // An unreadable list counts as empty text, so the hash still depends on version and commit.
  std::string data = util::read_file(requirements_path).value_or("");
  // The zero bytes keep the parts apart: without them version "1.2" with commit "3a" and version
  // "1.23" with commit "a" would both add "1.23a" and share a hash.
  data.push_back('\0');
  data += app_version;
  data.push_back('\0');
  data += util::decode_utf8_replacing(build_commit);
  try {
    return util::sha256_hex(data);
  } catch (const std::exception&) {
    util::log_swallowed_failure(logging::get_logger("launch"),
                                "beta launcher: hashing the requirements", "no hash");
    return "";
  }
}

bool venv_is_valid(const fs::path& venv_dir, const std::string& expected_hash, Platform platform) {
  std::error_code ec;
  // Checked before the marker, since a matching marker is of no use when the program itself is
  // gone.
  if (!fs::exists(venv_runtime(venv_dir, platform), ec)) return false;
  const auto marker = read_marker(venv_dir);
  if (!marker || marker->empty()) return false;
  const auto it = marker->find("requirements_hash");
  // The type is tested before get, which would throw for a number or null.
  return it != marker->end() && it->is_string() && it->get<std::string>() == expected_hash;
}

std::string venv_status(const fs::path& venv_dir, const std::string& expected_hash,
                        Platform platform) {
  return venv_is_valid(venv_dir, expected_hash, platform) ? "valid" : "needs-provision";
}

int choose_port(const std::string& host, int preferred, const PortProbe& probe, int max_offset) {
  // The upper end is included: 8000 with an offset of 20 tries 21 ports, 8000 to 8020. From 65530
  // only six are tried, because 65535 is the last valid one.
  for (int offset = 0; offset <= max_offset; ++offset) {
    const int candidate = preferred + offset;
    if (candidate > 65535) break;
    if (probe(host, candidate)) return candidate;
  }
  throw RuntimeError("no free local port found near " + std::to_string(preferred) + " (checked " +
                     std::to_string(preferred) + ".." + std::to_string(preferred + max_offset) +
                     "); another Lumatrove may already be running -- stop it first or free the "
                     "port");
}

std::string app_url(const std::string& host, int port) {
  return "http://" + host + ":" + std::to_string(port) + "/";
}

void default_spawn(std::function<void()> target) {
  // The readiness watcher ends by itself at its time-out; nothing waits for it, and the next
  // thread started joins it once it has ended.
  util::Thread watcher("lt-browser-open",
                       [target = std::move(target)](std::stop_token) { target(); });
  watcher.leave_to_end();
}

void default_opener(const std::string& url) {
  open_window(url);
}

}  // namespace lumatrove::launcher
