// What a test process runs besides the test's own thread: its threads and its child processes, and
// a stand-in renderer that never finishes, for the tests of renders stopped at their time-out.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace lumatrove::testing {

// The ids of this process's threads.
inline std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.insert(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  return ids;
}

// The names of this process's threads.
inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    names.insert(name);
  }
  return names;
}

// The ids of the processes whose parent is this process (zombies included).
inline std::set<pid_t> child_ids() {
  std::set<pid_t> ids;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::atoi(line.c_str() + 5) == self) ids.insert(std::atoi(name.c_str()));
        break;
      }
    }
  }
  return ids;
}

// A program in `dir` that writes its process id to `pid_file` and then sleeps for ten minutes: it
// stands in for a renderer kept busy by a page that takes poppler minutes.
inline std::filesystem::path stuck_program(const std::filesystem::path& dir,
                                           const std::filesystem::path& pid_file) {
  const std::filesystem::path program = dir / "stuck-renderer";
  std::ofstream(program) << "#!/bin/sh\necho $$ > '" << pid_file.string()
                         << "'\nexec sleep 600\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// The process id a stuck program wrote, 0 when none.
inline pid_t written_pid(const std::filesystem::path& pid_file) {
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  return pid;
}

}  // namespace lumatrove::testing
