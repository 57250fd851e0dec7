// A detached, named worker thread that never keeps the process alive and can be waited for with
// a limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lumatrove/util/queue.h"

namespace lumatrove::util {

class DaemonThread {
 public:
  // Starts `body` on a new detached thread named `name`. The body must not throw and must keep
  // alive whatever it uses (capture shared pointers or copies). Throws std::system_error when no
  // thread can be started.
  static std::shared_ptr<DaemonThread> start(std::string name, std::function<void()> body);

  const std::string& name() const { return name_; }
  // True until the body has returned.
  bool alive() const { return !ended_.is_set(); }
  // Waits at most `limit` for the body to return; answers whether it has.
  bool wait_for(std::chrono::milliseconds limit) const { return ended_.wait_for(limit); }
  void wait() const { ended_.wait(); }

  explicit DaemonThread(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
  util::Signal ended_;
};

}  // namespace lumatrove::util
