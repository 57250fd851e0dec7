// The lock file: exclusive creation, the stale-lock test, replacement and release.
#include "lumatrove/launcher/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lumatrove/server/state.h"
#include "lumatrove/util/crypto.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/process_liveness.h"
#include "lumatrove/util/time.h"

namespace lumatrove::launcher {

namespace {

// Holds an advisory lock on `guard` for its lifetime; the kernel drops it when the process ends,
// so a crash never leaves it taken. Without a guard (the folder cannot hold one) nothing is
// serialised and exclusive creation alone decides.
class GuardLock {
 public:
  explicit GuardLock(const fs::path& guard) {
    // Close-on-exec matters for the lock itself: a child that inherited the descriptor would keep
    // the advisory lock taken after this object had closed its own copy.
    fd_ = ::open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Blocks until the present holder lets go; a signal that interrupts the wait starts it again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~GuardLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the advisory lock
  }
  // A copy would close the same descriptor twice.
  GuardLock(const GuardLock&) = delete;
  GuardLock& operator=(const GuardLock&) = delete;

 private:
  int fd_ = -1;
};

// The guard is a separate file because the lock file is removed and recreated. An advisory lock
// belongs to the opened file, not to its name, so a lock on a removed file would exclude nobody
// who opens its successor.
fs::path guard_path(const fs::path& lock_path) {
  return fs::path(lock_path.string() + ".guard");
}

// An empty path stays empty because it stands for no catalog, and a failed conversion gives the
// text back unchanged. From /srv, "a.db" becomes "/srv/a.db".
std::string absolute_text(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.string();
}

// Strings are taken as they are because dumps() would put quotation marks round them; a port
// stored as the number 8765 becomes the text 8765.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return util::dumps(value);
}

// write() may take less than it was given: if 120 of 200 bytes go out first, the next call starts
// at offset 120 with 80 left. A result of zero counts as failure, so the loop cannot spin without
// progress.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

fs::path lock_dir_for(const std::optional<fs::path>& data_dir) {
  return data_dir.value_or(default_data_dir()) / "locks";
}

// The path is made absolute before hashing, as the constructor does for the payload, so a relative
// and an absolute spelling of one catalog lead to the same lock file.
fs::path lock_path_for(const std::string& db_path, const std::optional<fs::path>& data_dir) {
  const std::string digest = util::sha256_hex(absolute_text(db_path));
  return lock_dir_for(data_dir) / ("lumatrove-" + digest.substr(0, 12) + ".lock");
}

std::optional<Json> read_payload(const fs::path& path) {
  const auto text = util::read_file(path);
  if (!text) return std::nullopt;
  try {
    Json value = util::parse_json(*text);
    // JSON that parses but is not an object, such as a bare number, falls through to the empty
    // result and is later judged malformed.
    if (value.is_object()) return value;
  } catch (const std::exception&) {
    // A holder may be writing the file right now; the next look sees it whole.
    util::log_swallowed_failure(logging::get_logger("launch"), "instance lock: reading the payload",
                                "read as no payload", logging::Level::DEBUG);
  }
  return std::nullopt;
}

bool default_pid_alive(long pid, std::optional<std::int64_t> written_at) {
  return util::process_alive_since(pid, written_at);
}

// The initialiser of pid_ reads options_, so options_ must stay declared before it in the class.
// The token is made once here, and repeated acquire() calls write the same one.
InstanceLock::InstanceLock(fs::path path, InstanceLockOptions options)
    : path_(std::move(path)),
      options_(std::move(options)),
      pid_(options_.pid.value_or(static_cast<long>(::getpid()))),
      token_(server::random_instance_token()) {
  options_.db_path = absolute_text(options_.db_path);
  if (!options_.pid_alive) options_.pid_alive = default_pid_alive;
  if (!options_.probe) {
    options_.probe = [](const std::string& host, int port) { return probe_instance(host, port); };
  }
  if (!options_.clock) options_.clock = [] { return util::epoch_seconds_now(); };
}

bool InstanceLock::try_create() {
  std::error_code ec;
  util::create_private_directories(path_.parent_path(), ec);
  if (ec) {
    throw RuntimeError("cannot create lock file " + path_.string() + ": " + ec.message());
  }
  // The next launch judges this lock from these fields: pid and started_at tell whether the writer
  // lives, host and port where to ask, and token lets release() recognise its own file.
  Json payload = Json::object();
  payload["format"] = kLockFormat;
  payload["pid"] = pid_;
  payload["host"] = options_.host;
  payload["port"] = options_.port;
  payload["db_path"] = options_.db_path;
  payload["token"] = token_;
  payload["started_at"] = options_.clock();
  util::DumpOptions one_line;
  one_line.sort_keys = true;
  one_line.ensure_ascii = false;
  const std::string text = util::dumps(payload, one_line);

  // Written in full under a temporary name and then linked into place: the lock is complete
  // whenever it is visible under its name, and link() fails when the name exists.
  std::string temp = path_.string() + ".XXXXXX";
  // mkstemp replaces the six X characters in the string's own buffer, so temp holds the real name
  // afterwards. The name lies beside the lock because link() cannot cross file systems.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    throw RuntimeError("cannot create lock file " + path_.string() + ": " + std::strerror(errno));
  }
  const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text);
  // Saved at once, since close() and unlink() may overwrite errno before the message is built.
  const int write_error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    throw RuntimeError("cannot create lock file " + path_.string() + ": " +
                       std::strerror(write_error));
  }
  const int linked = ::link(temp.c_str(), path_.c_str());
  const int link_error = errno;
  ::unlink(temp.c_str());
  if (linked == 0) {
    created_ = true;
    return true;
  }
  // An existing name is the one failure that is an answer: acquire() then goes on to judge the
  // file found there.
  if (link_error == EEXIST) return false;
  throw RuntimeError("cannot create lock file " + path_.string() + ": " +
                     std::strerror(link_error));
}

LockState InstanceLock::acquire() {
  try {
    std::error_code ec;
    // The folder must exist before the guard can be opened in it. An error is ignored here because
    // try_create() repeats the call and throws with the reason.
    util::create_private_directories(path_.parent_path(), ec);
    // Held until acquire() returns, so it covers creation, the probe of the holder and a
    // replacement.
    const GuardLock guard(guard_path(path_));
    if (try_create()) return LockState{"acquired"};
    return judge_locked();
  } catch (const std::exception& e) {
    return LockState{"error", std::nullopt, e.what()};
  }
}

LockState InstanceLock::judge_locked() {
  const auto existing = read_payload(path_);
  if (!existing) return replace_stale("lock file was malformed");
  const Json& file = *existing;

  const auto pid_it = file.find("pid");
  const bool pid_is_integer = pid_it != file.end() && pid_it->is_number_integer();
  const auto started_it = file.find("started_at");
  std::optional<std::int64_t> written_at;
  if (started_it != file.end() && started_it->is_number_integer()) {
    written_at = started_it->get<std::int64_t>();
  }
  // A missing or non-integer pid counts as not running, without asking pid_alive.
  const bool alive = pid_is_integer && options_.pid_alive(pid_it->get<long>(), written_at);
  std::string host = file.contains("host") ? text_of(file["host"]) : "";
  if (host.empty()) host = kDefaultHost;
  const Json port = file.value("port", Json(nullptr));
  const std::string pid_text = pid_it != file.end() ? text_of(*pid_it) : "None";
  const std::string port_text = port.is_null() ? "None" : text_of(port);

  std::optional<Json> answer;
  // Without an integer port nothing is asked, and the verdict rests on the pid alone.
  if (port.is_number_integer()) answer = options_.probe(host, port.get<int>());
  // The copy on the recorded port holds this lock only when it serves this catalog: the holder
  // may have ended and its port gone to a copy that serves another one.
  const bool holder_answers =
      answer && (options_.db_path.empty() || serves_catalog(*answer, options_.db_path));
  if (holder_answers) {
    Json payload = file;
    payload["probe"] = *answer;
    return LockState{"held-live", payload};
  }
  const std::string other = answer ? " (the Lumatrove there serves another catalog)" : "";
  // A live pid protects the lock even when nothing answers, because the holder may still be
  // starting or shutting down; the caller can try again later.
  if (alive) {
    return LockState{"held-unverified", file,
                     "lock " + path_.string() + " is held by live pid " + pid_text +
                         " but no Lumatrove answered on " + host + ":" + port_text + other};
  }
  return replace_stale("recorded pid " + pid_text + " is not running and nothing answered on " +
                       host + ":" + port_text + other);
}

LockState InstanceLock::replace_stale(const std::string& why) {
  std::error_code ec;
  // The result is ignored on purpose: if the old file stays, link() finds the name taken and the
  // attempt ends as "held-unverified" below.
  fs::remove(path_, ec);
  try {
    if (try_create())
      return LockState{"acquired", std::nullopt, "recovered stale lock (" + why + ")"};
  } catch (const std::exception& e) {
    return LockState{"error", std::nullopt, e.what()};
  }
  return LockState{"held-unverified", read_payload(path_),
                   "another instance recreated the lock first"};
}

bool InstanceLock::release() noexcept {
  // An object that did not create the file returns before touching it, so releasing after a failed
  // acquire() is harmless.
  if (!created_) return false;
  try {
    const GuardLock guard(guard_path(path_));
    const auto current = read_payload(path_);
    if (current) {
      const auto it = current->find("token");
      // Another token, or none, means that the file under this name now belongs to a different
      // launch and must stay.
      if (it == current->end() || !it->is_string() || it->get<std::string>() != token_) {
        return false;
      }
    }
    std::error_code ec;
    const bool removed = fs::remove(path_, ec) && !ec;
    // Cleared only after a successful removal, so holds() stays true and a later call can try
    // again when removal failed.
    if (removed) created_ = false;
    return removed;
  } catch (...) {
    util::log_swallowed_failure(logging::get_logger("launch"), "instance lock release",
                                "the lock file stays");
    return false;
  }
}

}  // namespace lumatrove::launcher
