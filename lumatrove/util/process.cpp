// fork/exec runner with pipes polled against a deadline.
#include "lumatrove/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace lumatrove::util {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void append_capped(std::string& out, const char* data, std::size_t n, std::size_t cap,
                   bool& truncated) {
  if (out.size() < cap) {
    const std::size_t take = std::min(n, cap - out.size());
    out.append(data, take);
    if (take < n) truncated = true;
  } else if (n > 0) {
    truncated = true;
  }
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argument list");
  RunResult result;

  // Everything the child needs is built before fork: only async-signal-safe calls follow it.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string key = entry.substr(0, eq);
    if (options.env_overrides.count(key)) continue;
    env_storage.push_back(entry);
  }
  for (const auto& [k, v] : options.env_overrides) env_storage.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : env_storage) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  // Records why the program could not be started (errno read first) and closes every pipe end.
  const auto fail_start = [&](const char* call) {
    result.start_failed = true;
    result.error = std::string(call) + ": " + std::strerror(errno);
    for (int* p : {out_pipe, err_pipe, exec_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    fail_start("pipe");
    return result;
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    fail_start("fork");
    return result;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
#ifdef __linux__
    // The program never outlives the thread that waits for it: a caller killed mid-run (an
    // extraction worker past its time limit) takes its programs with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
#endif
    // A caller's own data cap (an extraction worker's) is not the program's: ffmpeg reserves a
    // stack per thread and cannot start its threads under it.
    rlimit data{};
    if (::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != data.rlim_max) {
      data.rlim_cur = data.rlim_max;
      ::setrlimit(RLIMIT_DATA, &data);
    }
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Reset signal state inherited from the parent.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int err = 0;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      err = errno;
    } else {
      ::execvpe(cargv[0], cargv.data(), cenv.data());
      err = errno;
    }
    ssize_t ignored = ::write(exec_pipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // Also set the group from the parent side, so a kill cannot race the child's own setpgid.
  ::setpgid(pid, pid);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    result.start_failed = true;
    result.error = std::strerror(child_errno);
    return result;
  }

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(options.timeout_secs));
  char buf[65536];
  int fds[2] = {out_pipe[0], err_pipe[0]};
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto now = clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    const auto left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd pfds[2];
    nfds_t count = 0;
    int which[2];
    for (int k = 0; k < 2; ++k) {
      if (fds[k] >= 0) {
        pfds[count] = {fds[k], POLLIN, 0};
        which[count] = k;
        ++count;
      }
    }
    const int rc = ::poll(pfds, count, static_cast<int>(std::min<long long>(left_ms, 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int k = which[i];
      const ssize_t got = ::read(fds[k], buf, sizeof buf);
      if (got > 0) {
        if (k == 0) {
          append_capped(result.stdout_text, buf, static_cast<std::size_t>(got),
                        options.max_stdout_bytes, result.stdout_truncated);
        } else {
          append_capped(result.stderr_text, buf, static_cast<std::size_t>(got),
                        options.max_stderr_bytes, result.stderr_truncated);
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fds[k]);
      }
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);

  // A program may close both streams and keep running: the deadline still holds while it is
  // waited for, so poll its exit instead of blocking.
  int status = 0;
  bool reaped = false;
  while (!result.timed_out) {
    const pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid) {
      reaped = true;
      break;
    }
    if (rc < 0 && errno != EINTR) break;
    if (clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    ::usleep(5000);
  }
  // The group dies with its leader still unreaped, so its id cannot have been reused.
  if (result.timed_out) ::kill(-pid, SIGKILL);
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (result.timed_out) {
    result.error = "timed out";
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
    result.error = std::string("killed by signal ") + std::to_string(result.term_signal);
  }
  return result;
}

}  // namespace lumatrove::util
