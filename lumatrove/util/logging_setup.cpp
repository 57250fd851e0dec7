// The process-wide logger core: one level, one rotating file handler, whole lines under one mutex.
#include "lumatrove/util/logging_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include "lumatrove/util/log_folder.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::logging {

namespace {

// Filters, formats and appends log lines to one size-limited file shared by the whole process.
// Loggers carry just a name; level and file handler live in a single Core. configure_logging
// installs the handler, and until then, or after reset_logging, lines are dropped. Logger::log
// checks name and level without locking, builds the line, then takes the mutex for the write,
// during which the handler may rotate its files.
class RotatingFileHandler {
 public:
  // Opens (appending) the file; throws std::system_error when it cannot be opened.
  RotatingFileHandler(fs::path path, std::uint64_t max_bytes, int backups)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    open_file();
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path_.string());
  }
  ~RotatingFileHandler() { close_file(); }
  RotatingFileHandler(const RotatingFileHandler&) = delete;
  RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

  const fs::path& path() const { return path_; }

  // Writes one line (with its line end). The caller holds the core's mutex.
  void emit(const std::string& line) {
    if (should_rotate(line.size())) rotate();
    // Tries again when the reopen after a rotation failed; if this fails as well, the line is
    // dropped and the next one makes another attempt.
    if (fd_ < 0) open_file();
    if (fd_ < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // write may take only part of the line, so the loop goes on from the first unwritten byte.
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a failing disk must not stop the program
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  void open_file() { fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The file's real size is read each time, since another process may append to the same log.
  // An empty file is never rotated: a single over-long line would otherwise push a good backup out.
  bool should_rotate(std::size_t line_bytes) const {
    // A limit of 0 bytes or no backups turns rotation off, and the file grows without bound.
    if (max_bytes_ == 0 || backups_ <= 0 || fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size <= 0) return false;
    // Reaching the limit exactly also rotates: with max_bytes_ 1000, a file of 990 bytes and a
    // line of 10 rotate first.
    return static_cast<std::uint64_t>(st.st_size) + line_bytes >= max_bytes_;
  }

  fs::path numbered(int n) const { return fs::path(path_.string() + "." + std::to_string(n)); }

  void rotate() {
    close_file();
    std::error_code ec;
    // Goes from the highest number down, so that no backup is overwritten before it has moved.
    // With three backups, .2 becomes .3, .1 becomes .2, and the live file becomes .1; the old .3
    // is lost.
    for (int i = backups_ - 1; i >= 1; --i) {
      const fs::path src = numbered(i);
      if (fs::exists(src, ec)) {
        fs::remove(numbered(i + 1), ec);
        fs::rename(src, numbered(i + 1), ec);
      }
    }
    fs::remove(numbered(1), ec);
    // The error code overloads keep a failed step from throwing. If this rename fails, the reopen
    // below goes on appending to the same file.
    fs::rename(path_, numbered(1), ec);
    open_file();
  }

  fs::path path_;
  std::uint64_t max_bytes_;
  int backups_;
  int fd_ = -1;
};

struct Core {
  std::mutex mu;
  // Atomic because enabled_for reads it without taking the mutex.
  std::atomic<int> level{static_cast<int>(Level::INFO)};
  std::unique_ptr<RotatingFileHandler> handler;  // guarded by mu
};

Core& core() {
  // Built on first use, which the language makes thread-safe, so logging works even during static
  // initialization elsewhere.
  static Core c;
  return c;
}

bool in_hierarchy(const std::string& name) {
  // The dot matters: a name that merely begins with the same letters is outside the hierarchy, and
  // Logger::log discards its lines.
  return name == kAppLoggerName || name.starts_with(std::string(kAppLoggerName) + ".");
}

std::string text(std::int64_t v) {
  return std::to_string(v);
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG:
      return "DEBUG";
    case Level::INFO:
      return "INFO";
    case Level::WARNING:
      return "WARNING";
    case Level::ERROR:
      return "ERROR";
  }
  // Reached only by a value cast from outside the enumerators.
  return "INFO";
}

bool Logger::enabled_for(Level level) const {
  // Relies on the enumerators' numbers rising with severity. Relaxed order is enough, since no
  // other data is published through the level.
  return static_cast<int>(level) >= core().level.load(std::memory_order_relaxed);
}

void Logger::log(Level level, std::string_view message) const {
  if (!in_hierarchy(name_) || !enabled_for(level)) return;
  try {
    // The line is complete before the lock is taken, so threads wait for one another only during
    // the file work.
    std::string line = util::format_local(util::epoch_seconds_now(), "%Y-%m-%dT%H:%M:%S");
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += name_;
    line += ": ";
    line += message;
    line += '\n';
    Core& c = core();
    std::lock_guard lock(c.mu);
    if (c.handler) c.handler->emit(line);
  } catch (...) {
    // Logging never stops the caller.
  }
}

Logger get_logger(std::optional<std::string_view> name) {
  if (!name) return Logger(kAppLoggerName);
  return Logger(std::string(kAppLoggerName) + "." + std::string(*name));
}

Logger named_logger(std::string_view full_name) {
  return Logger(std::string(full_name));
}

fs::path default_data_dir(const Env& env, const std::optional<fs::path>& home) {
  // The variable names the data directory itself, so ".lumatrove" is added only to a home
  // directory.
  if (auto v = env_nonempty(env, "LUMATROVE_DATA_DIR")) return *v;
  return (home ? *home : user_home()) / ".lumatrove";
}

std::optional<fs::path> catalog_log_data_dir(const fs::path& db_path, const Env& env) {
  try {
    if (auto set = env_nonempty(env, "LUMATROVE_DATA_DIR")) return fs::path(*set);
    // "data/c.db" gives the absolute path of "data"; a bare "c.db" has no parent and falls through
    // to nothing. The test must come before absolute(), which would give a bare name a folder too.
    if (db_path.has_parent_path()) return fs::absolute(db_path).parent_path();
  } catch (...) {
    // No folder could be worked out: the default data directory takes the log.
  }
  return std::nullopt;
}

std::optional<fs::path> configure_logging(const std::optional<fs::path>& data_dir,
                                          const std::optional<fs::path>& log_dir,
                                          std::uint64_t max_bytes, int backups, Level level) {
  Core& c = core();
  // Stored before the handler check, so a repeated call still changes the level although it keeps
  // the first file.
  c.level.store(static_cast<int>(level), std::memory_order_relaxed);
  std::lock_guard lock(c.mu);
  // Later calls get the path already in use, and their folder and size arguments have no effect
  // until reset_logging.
  if (c.handler) return c.handler->path();
  try {
    // log_dir is used as it stands; "logs" is appended only to a data directory.
    const fs::path dir = log_dir ? *log_dir : (data_dir ? *data_dir : default_data_dir()) / "logs";
    util::create_private_directories(dir);
    c.handler = std::make_unique<RotatingFileHandler>(dir / kLogFileName, max_bytes, backups);
    return c.handler->path();
  } catch (...) {
    // The handler stays empty after a failure, so the program runs without a log file and a later
    // call can try again.
    return std::nullopt;
  }
}

void reset_logging() {
  Core& c = core();
  std::lock_guard lock(c.mu);
  // Destroying the handler closes the file; the level is left as it was.
  c.handler.reset();
}

void log_startup(std::string_view app_version, std::string_view build_commit, bool vision_enabled,
                 const std::optional<std::string>& bind_address) {
  get_logger().info("startup: Lumatrove " + std::string(app_version) + " (commit " +
                    std::string(build_commit) +
                    ") vision_enabled=" + (vision_enabled ? "yes" : "no") +
                    " bind=" + (bind_address ? *bind_address : std::string("-")));
}

void log_shutdown(std::string_view reason) {
  get_logger().info("shutdown: reason=" + std::string(reason));
}

void log_scan_start(std::int64_t scan_id, std::string_view path) {
  get_logger().info("scan: start scan_id=" + text(scan_id) + " path=" + std::string(path));
}

void log_scan_end(std::int64_t scan_id, std::string_view status) {
  get_logger().info("scan: end scan_id=" + text(scan_id) + " status=" + std::string(status));
}

void log_scan_error(std::int64_t scan_id, std::string_view message) {
  get_logger().error("scan: error scan_id=" + text(scan_id) + " " + std::string(message));
}

void print_stderr_line(std::string_view line, const Logger& logger, std::string_view log_line) {
  try {
    // Joined first so that text and line end go out in a single fwrite.
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory for one line: nothing sensible is left to print.
  }
  // Outside the try block, so the log still gets its line when building the text for stderr
  // failed. An empty log_line means the same text goes to both.
  logger.warning(log_line.empty() ? line : log_line);
}

}  // namespace lumatrove::logging
