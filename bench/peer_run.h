// Running another program from a benchmark: timed, standard input closed, its output to files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"

extern char** environ;

namespace lumatrove::bench {

struct PeerRun {
  double seconds = 0;
  double peak_resident_mb = 0;  // only when sampled
  int exit_code = -1;
};

struct PeerOptions {
  // Entries added to this process's environment for the program.
  std::vector<std::string> env{};
  std::filesystem::path out_path = "/dev/null";
  std::filesystem::path err_path = "/dev/null";
  // Samples the program's peak resident memory (VmHWM, every 10 ms: wait4's figure would count
  // this process's memory, which the child shares until it executes). Without it the wait is a
  // plain blocking one, so the time is not rounded up to the next sample.
  bool sample_memory = false;
};

// Runs a program to its end; nothing when it could not be started.
inline std::optional<PeerRun> run_peer(const std::vector<std::string>& argv,
                                       const PeerOptions& options = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text = options.env;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  PeerRun run;
  int status = 0;
  if (!options.sample_memory) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    while (true) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      std::ifstream in(status_path);
      std::string line;
      while (std::getline(in, line)) {
        if (line.starts_with("VmHWM:")) {
          run.peak_resident_mb =
              std::max(run.peak_resident_mb, std::atof(line.c_str() + 6) * 1024 / 1e6);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  run.seconds = seconds_since(start);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace lumatrove::bench
