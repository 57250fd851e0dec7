// The application logger "lumatrove", its dotted children, and the one rotating log file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/util/host.h"

namespace lumatrove::logging {

namespace fs = std::filesystem;

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

inline constexpr const char* kAppLoggerName = "lumatrove";
inline constexpr const char* kLogFileName = "lumatrove.log";
inline constexpr std::uint64_t kDefaultMaxBytes = 1000000;
inline constexpr int kDefaultBackups = 5;

// "DEBUG", "INFO", "WARNING" or "ERROR".
const char* level_name(Level level);

// A named handle on the hierarchy. Lines pass up to the application logger, whose level decides
// and whose file handler writes them; nothing passes further up. Copyable; thread-safe.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // True when a line of `level` would be kept (the application logger's level).
  bool enabled_for(Level level) const;
  // Writes one whole line when the level allows and a handler is attached. Never throws.
  void log(Level level, std::string_view message) const;
  void debug(std::string_view message) const { log(Level::DEBUG, message); }
  void info(std::string_view message) const { log(Level::INFO, message); }
  void warning(std::string_view message) const { log(Level::WARNING, message); }
  void error(std::string_view message) const { log(Level::ERROR, message); }

 private:
  std::string name_;
};

// The application logger, or its child "lumatrove." + name.
Logger get_logger(std::optional<std::string_view> name = std::nullopt);

// A logger by its full dotted name, for module-path loggers such as "lumatrove.pipeline.discover".
// A name outside "lumatrove" reaches no handler.
Logger named_logger(std::string_view full_name);

// LUMATROVE_DATA_DIR as given when set and non-empty, else home/".lumatrove". Never throws.
fs::path default_data_dir(const Env& env = process_env(), const std::optional<fs::path>& home = {});

// Sets the application level and attaches the rotating handler for "lumatrove.log" in `log_dir`
// (else data_dir, default default_data_dir(), plus "logs"), creating the folder; returns the file's
// path. A handler already attached is kept and its path returned. Nothing when set-up fails; never
// throws. Call once at start-up, before worker threads exist.
std::optional<fs::path> configure_logging(const std::optional<fs::path>& data_dir = std::nullopt,
                                          const std::optional<fs::path>& log_dir = std::nullopt,
                                          std::uint64_t max_bytes = kDefaultMaxBytes,
                                          int backups = kDefaultBackups, Level level = Level::INFO);

// Closes and detaches this module's file handler, so a later configure_logging starts afresh.
void reset_logging();

// The fixed lines, all on the application logger. Never throw.
void log_startup(std::string_view app_version, std::string_view build_commit, bool vision_enabled,
                 const std::optional<std::string>& bind_address);
void log_shutdown(std::string_view reason = "clean");
void log_scan_start(std::int64_t scan_id, std::string_view path);
void log_scan_end(std::int64_t scan_id, std::string_view status);
void log_scan_error(std::int64_t scan_id, std::string_view message);

// Writes `line` and a newline on standard error in one write, and logs `log_line` (empty: `line`)
// at warning level on `logger`: the few warnings library code shows on the terminal also reach the
// log. Never throws.
void print_stderr_line(std::string_view line, const Logger& logger, std::string_view log_line = {});

}  // namespace lumatrove::logging
