// The one runner for outside programs: argument list, no shell, no standard input, capped output,
// a hard time-out that kills the whole process group.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumatrove::util {

struct RunOptions {
  double timeout_secs = 30.0;
  // Bytes kept of each stream; the rest is read and dropped so the program never blocks.
  std::size_t max_stdout_bytes = 16 * 1024 * 1024;
  std::size_t max_stderr_bytes = 64 * 1024;
  std::optional<std::filesystem::path> cwd{};
  // Variables set (or replaced) in the child's environment.
  std::map<std::string, std::string> env_overrides{};
};

struct RunResult {
  // Set when the program ran to its end; absent after a time-out, a signal or a failed start.
  std::optional<int> exit_code;
  int term_signal = 0;
  bool timed_out = false;
  // The program could not be started (not found, not executable); `error` says why.
  bool start_failed = false;
  std::string error;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool ok() const { return exit_code && *exit_code == 0; }
};

// Runs argv[0] (looked up on PATH when it has no slash) with the given arguments. Never throws for
// a failing program; throws std::invalid_argument for an empty argument list. Thread-safe.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace lumatrove::util
