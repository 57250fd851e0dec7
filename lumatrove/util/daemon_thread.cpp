// Detached named threads with an end signal.
#include "lumatrove/util/daemon_thread.h"

#include <thread>

#include "lumatrove/util/thread_name.h"

namespace lumatrove::util {

std::shared_ptr<DaemonThread> DaemonThread::start(std::string name, std::function<void()> body) {
  auto thread = std::make_shared<DaemonThread>(std::move(name));
  // The thread holds its own shared pointer, so the object and its signal outlive a caller who
  // drops the returned one. Waiters are released only after the body returns.
  std::thread([thread, body = std::move(body)] {
    util::set_current_thread_name(thread->name());
    body();
    thread->ended_.set();
  }).detach();
  return thread;
}

}  // namespace lumatrove::util
