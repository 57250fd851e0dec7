// Thread niceness through setpriority on the calling thread's id (Linux keeps one per thread).
#include "lumatrove/util/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lumatrove/util/logging_setup.h"

namespace lumatrove::util {

void lower_current_thread_priority(int niceness) noexcept {
#if defined(__linux__)
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0 || now >= niceness) return;
  if (::setpriority(PRIO_PROCESS, self, niceness) != 0) {
    const int error = errno;
    try {
      logging::named_logger("lumatrove.util.thread_priority")
          .debug(std::string("setpriority refused (the thread keeps its priority): ") +
                 std::strerror(error));
    } catch (...) {  // a log line that cannot be made costs nothing
    }
  }
#else
  (void)niceness;
#endif
}

}  // namespace lumatrove::util
