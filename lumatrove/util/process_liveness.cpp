// Process liveness by id and start time.
#include "lumatrove/util/process_liveness.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/time.h"

namespace lumatrove::util {

namespace {

// Seconds two readings of one process's start time may differ by: the boot time the kernel
// reports moves slightly as the clock is disciplined.
constexpr std::int64_t kStartTimeTolerance = 2;

// Gives nothing for a process that is gone or a zombie, so callers can treat an empty result as
// not running. On Linux the start is the boot time plus the process's ticks since boot.
std::optional<std::int64_t> process_start_epoch_impl(long pid) {
  if (pid <= 0) return std::nullopt;
#if defined(__linux__)
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat_file || !std::getline(stat_file, line)) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields resume after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> parts;
  for (std::string part; fields >> part;) parts.push_back(part);
  // parts[0] is field 3 (state); the start time in clock ticks since boot is field 22.
  if (parts.size() < 20 || parts[0] == "Z" || parts[0] == "X") return std::nullopt;
  // The btime line gives the boot moment in epoch seconds; boot stays -1 when it is not found,
  // which is refused below.
  std::ifstream system_stat("/proc/stat");
  std::int64_t boot = -1;
  for (std::string entry; std::getline(system_stat, entry);) {
    if (entry.rfind("btime ", 0) == 0) {
      boot = std::strtoll(entry.c_str() + 6, nullptr, 10);
      break;
    }
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (boot < 0 || ticks <= 0) return std::nullopt;
  // With parts[0] as field 3, field 22 is parts[19]. Whole seconds only: boot 1700000000 and 12345
  // ticks at 100 per second give 1700000123.
  return boot + std::strtoll(parts[19].c_str(), nullptr, 10) / ticks;
#elif defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  std::size_t size = sizeof(info);
  // An id without a process can still make sysctl succeed, with a size of zero.
  if (sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  if (info.kp_proc.p_stat == SZOMB) return std::nullopt;
  return static_cast<std::int64_t>(info.kp_proc.p_starttime.tv_sec);
#else
  return std::nullopt;
#endif
}

std::string make_token(long pid, std::int64_t started) {
  return std::to_string(pid) + "-" + util::utc_iso(started);
}

// Signal 0 delivers nothing and only checks the target; EPERM means the process exists but may not
// be signalled by this one.
bool exists_by_signal(long pid) {
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace

std::optional<std::int64_t> process_start_epoch(long pid) {
  try {
    return process_start_epoch_impl(pid);
  } catch (...) {
    util::log_swallowed_failure(logging::get_logger("process"), "process start time",
                                "start time unknown", logging::Level::DEBUG);
    return std::nullopt;
  }
}

const std::string& process_token() {
  // Built once and then fixed, so the token stays the same even when the start time was unreadable
  // and the current time stood in. A child forked after the first call inherits its parent's
  // token.
  static const std::string token = [] {
    const long pid = static_cast<long>(getpid());
    return make_token(pid, process_start_epoch(pid).value_or(epoch_seconds_now()));
  }();
  return token;
}

std::optional<std::string> process_token_for(long pid) {
  const auto started = process_start_epoch(pid);
  if (!started) return std::nullopt;
  return make_token(pid, *started);
}

bool token_is_live(std::string_view token) {
  // Our own token counts as live without reading any start time, which also covers the fallback in
  // process_token.
  if (token == process_token()) return true;
  const auto dash = token.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  long pid = 0;
  for (const char ch : token.substr(0, dash)) {
    // Checking the bound before multiplying keeps pid at 1000000009 or less, which fits a 32-bit
    // long.
    if (ch < '0' || ch > '9' || pid > 100000000) return false;
    pid = pid * 10 + (ch - '0');
  }
  std::int64_t recorded = 0;
  if (pid <= 0 || !parse_utc_iso(token.substr(dash + 1), recorded)) return false;
#if defined(__linux__) || defined(__APPLE__)
  // The id alone proves nothing, since ids are reused; the start must match too. A start recorded
  // as 100 still matches a reading of 102, but not 103.
  const auto started = process_start_epoch(pid);
  return started && std::llabs(*started - recorded) <= kStartTimeTolerance;
#else
  return exists_by_signal(pid);
#endif
}

bool process_alive_since(long pid, std::optional<std::int64_t> written_at) {
  if (pid <= 0) return false;
#if defined(__linux__) || defined(__APPLE__)
  const auto started = process_start_epoch(pid);
  if (!started) return false;
  // A process that started after the record was written cannot be its writer, so the id was
  // reused: written at 500, a start of 502 passes and 503 does not. Without a time, a running
  // process is enough.
  return !written_at || *started <= *written_at + kStartTimeTolerance;
#else
  return exists_by_signal(pid);
#endif
}

}  // namespace lumatrove::util
