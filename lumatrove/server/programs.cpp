// Detached program start: the program becomes a grandchild that the system adopts, so nothing of
// this process waits for it.
#include "lumatrove/server/programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lumatrove/util/errors.h"

extern char** environ;

namespace lumatrove::server {

namespace {

[[noreturn]] void cannot_start(const std::string& program, int error) {
  throw RuntimeError("cannot start " + program + ": [Errno " + std::to_string(error) + "] " +
                     std::strerror(error));
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// argv[0] as the exec call needs it: a name with a slash as it is, else the first executable file
// of that name on PATH.
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  bool denied = false;
  while (true) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable_file(candidate)) return candidate;
    denied = denied || ::access(candidate.c_str(), F_OK) == 0;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  cannot_start(name, denied ? EACCES : ENOENT);
}

void close_quietly(int fd) {
  while (::close(fd) < 0 && errno == EINTR) {
  }
}

}  // namespace

void start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw ValueError("no program to start");
  const std::string program = resolve_program(argv[0]);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The exec's failure comes back through this pipe; its write end closes at a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) cannot_start(argv[0], errno);

  // Between fork and exec only async-signal-safe calls: this process has other threads.
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    close_quietly(report[0]);
    close_quietly(report[1]);
    cannot_start(argv[0], error);
  }
  if (middle == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Its own process group, so a Ctrl-C meant for the server does not reach it, and no
      // standard input of ours.
      ::setpgid(0, 0);
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      ::execve(program.c_str(), args.data(), environ);
      const int error = errno;
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    }
    if (child < 0) {
      const int error = errno;
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
    }
    // The middle process ends at once; the program is adopted by the system, which reaps it.
    ::_exit(0);
  }
  close_quietly(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close_quietly(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) cannot_start(argv[0], error);
}

}  // namespace lumatrove::server
