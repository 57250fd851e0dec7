// The parent's side of one worker process (a helper program that answers one request line at a
// time over a socket): started on first use, one request at a time with a time limit, killed and
// started again after a time-out, a death or its task quota.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrove::util {

// The worker's end of the socket, in the worker process.
inline constexpr int kWorkerFd = 3;

// The program runs as: EXECUTABLE [LEADING...] --max-memory-mb N --parent-pid P, with the socket
// on kWorkerFd; it reads the settings line, says it is ready in a line, then answers each request
// line with one line.
struct WorkerOptions {
  std::filesystem::path executable;
  std::vector<std::string> leading_arguments{};  // before the memory and parent arguments
  std::string settings_line;       // sent first to every new process
  std::int64_t max_memory_mb = 0;  // the process's data-segment limit; 0: none
  std::int64_t max_tasks = 0;      // requests before the process is replaced; 0: never
  // The request's limit also bounds the wait for a new process to be ready (a time-out then),
  // rather than the separate start limit.
  bool limit_includes_start = false;
};

// How one request ended.
struct WorkerReply {
  enum class Fate { ANSWERED, TIMED_OUT, DIED, STOPPED };
  Fate fate = Fate::ANSWERED;
  std::string line;   // ANSWERED: the answer line
  std::string death;  // DIED: how the process ended, as a sentence fragment
};

// Sends all of data on a socket without raising SIGPIPE; false once the peer is gone.
bool send_all(int fd, std::string_view data);

// "ended by signal 11 (SIGSEGV, Segmentation fault)", "exited with status 3".
std::string describe_wait_status(int status);

// One worker process, used from one thread at a time.
class WorkerProcess {
 public:
  explicit WorkerProcess(WorkerOptions options);
  // Kills and reaps a running process.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Sends `request` (one line) and waits for its answer for at most `limit` (zero: no limit),
  // ending early once `cancelled` answers true (asked every 0.1 s). The process is started first
  // when none runs, and the limit counts only once it has said it is ready; after a time-out, a
  // cancel or a death it is killed and reaped, and the next request starts a new one. Throws
  // RuntimeError when the program cannot be started.
  WorkerReply run(std::string_view request, std::chrono::milliseconds limit,
                  const std::function<bool()>& cancelled);

  // Kills and reaps the running process, if any; the next request starts a fresh one.
  void close();

  // The running process's id; -1 when none runs.
  pid_t pid() const { return pid_; }

 private:
  void start();
  // Waits for the next answer line as run() describes.
  WorkerReply await_line(std::chrono::milliseconds limit, const std::function<bool()>& cancelled);
  // Kills the process, reaps it and answers its wait status.
  int end();
  WorkerReply died();

  WorkerOptions options_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::int64_t tasks_ = 0;
  std::string buffer_;
};

}  // namespace lumatrove::util
