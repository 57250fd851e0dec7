// Starting, feeding, timing and replacing one worker process.
#include "lumatrove/util/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "lumatrove/util/errors.h"

extern char** environ;

namespace lumatrove::util {

namespace {

// How often a wait for an answer looks at the stop signal.
constexpr std::chrono::milliseconds kStopCheck{100};
// How long a new process may take to load and say it is ready.
constexpr std::chrono::milliseconds kStartLimit{60000};
// How long a process whose socket closed gets to finish exiting before it is killed.
constexpr std::chrono::seconds kExitGrace{2};
const std::string kMemoryOption = "--max-memory-mb";
const std::string kParentOption = "--parent-pid";

}  // namespace

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string describe_wait_status(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    const char* text = ::strsignal(sig);
    std::string out = "ended by signal " + std::to_string(sig);
    if (abbrev) {
      out += std::string(" (SIG") + abbrev;
      if (text) out += std::string(", ") + text;
      out += ")";
    }
    return out;
  }
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended with wait status " + std::to_string(status);
}

WorkerProcess::WorkerProcess(WorkerOptions options) : options_(std::move(options)) {}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0) end();
}

void WorkerProcess::start() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw RuntimeError(std::string("worker process: socketpair failed: ") +
                       std::strerror(errno));
  }
  // Above the standard descriptors, so the move onto kWorkerFd is a real dup2 (which clears
  // close-on-exec) and never a no-op on the same number.
  const int child_end = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  const int dup_errno = errno;
  ::close(sv[1]);
  if (child_end < 0) {
    ::close(sv[0]);
    throw RuntimeError(std::string("worker process: fcntl failed: ") + std::strerror(dup_errno));
  }

  const std::string exe = options_.executable.string();
  const std::string memory = std::to_string(options_.max_memory_mb);
  const std::string parent = std::to_string(::getpid());
  std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
  for (const auto& arg : options_.leading_arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string* arg : {&kMemoryOption, &memory, &kParentOption, &parent}) {
    argv.push_back(const_cast<char*>(arg->c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_end, kWorkerFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(child_end);
  if (rc != 0) {
    ::close(sv[0]);
    throw RuntimeError("worker process: cannot start " + exe + ": " + std::strerror(rc));
  }
  pid_ = pid;
  fd_ = sv[0];
  tasks_ = 0;
  buffer_.clear();
  // A process that dies before reading this is found by the first request.
  send_all(fd_, options_.settings_line);
}

int WorkerProcess::end() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  int status = 0;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  return status;
}

WorkerReply WorkerProcess::died() {
  // The socket closed: give the process a moment to finish exiting, so its own exit status (or
  // the signal that ended it) is what gets reported rather than our kill.
  int status = 0;
  bool reaped = false;
  const auto give_up = std::chrono::steady_clock::now() + kExitGrace;
  while (std::chrono::steady_clock::now() < give_up) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      reaped = r == pid_;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  if (reaped) {
    pid_ = -1;
    end();
  } else {
    status = end();
  }
  WorkerReply reply;
  reply.fate = WorkerReply::Fate::DIED;
  reply.death = describe_wait_status(status);
  return reply;
}

void WorkerProcess::close() {
  if (pid_ > 0) end();
}

WorkerReply WorkerProcess::run(std::string_view request, std::chrono::milliseconds limit,
                               const std::function<bool()>& cancelled) {
  if (pid_ < 0) {
    const auto started = std::chrono::steady_clock::now();
    start();
    if (options_.limit_includes_start && limit.count() > 0) {
      WorkerReply ready = await_line(limit, cancelled);
      if (ready.fate != WorkerReply::Fate::ANSWERED) return ready;
      limit -= std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      if (limit.count() <= 0) {
        end();
        return WorkerReply{WorkerReply::Fate::TIMED_OUT, {}, {}};
      }
    } else {
      // The time limit is the request's: a process slow to load its libraries on a busy machine
      // must not cost the request it was started for.
      WorkerReply ready = await_line(kStartLimit, cancelled);
      if (ready.fate == WorkerReply::Fate::TIMED_OUT) {
        return WorkerReply{
            WorkerReply::Fate::DIED,
            {},
            "did not start within " + std::to_string(kStartLimit.count() / 1000) + " s"};
      }
      if (ready.fate != WorkerReply::Fate::ANSWERED) return ready;
    }
  }
  if (!send_all(fd_, request)) return died();
  WorkerReply reply = await_line(limit, cancelled);
  if (reply.fate == WorkerReply::Fate::ANSWERED) {
    ++tasks_;
    if (options_.max_tasks > 0 && tasks_ >= options_.max_tasks) end();
  }
  return reply;
}

WorkerReply WorkerProcess::await_line(std::chrono::milliseconds limit,
                                      const std::function<bool()>& cancelled) {
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    const std::size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      WorkerReply reply;
      reply.line.assign(buffer_, 0, newline + 1);
      buffer_.erase(0, newline + 1);
      return reply;
    }
    if (cancelled && cancelled()) {
      end();
      return WorkerReply{WorkerReply::Fate::STOPPED, {}, {}};
    }
    auto wait = kStopCheck;
    if (limit.count() > 0) {
      const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) {
        end();
        return WorkerReply{WorkerReply::Fate::TIMED_OUT, {}, {}};
      }
      wait = std::min(wait, left);
    }
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return died();
    }
    if (ready == 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return died();
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace lumatrove::util
