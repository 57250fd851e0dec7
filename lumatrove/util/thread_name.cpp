// Thread naming through pthread_setname_np.
#include "lumatrove/util/thread_name.h"

#include <pthread.h>

#include "lumatrove/util/log_failure.h"

namespace lumatrove::util {

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsThreadNameMax) return std::string(name);
  std::size_t cut = kOsThreadNameMax;
  // Back off continuation bytes so the cut lands on a code-point boundary.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) noexcept {
  try {
    const std::string short_name = os_thread_name(name);
#if defined(__APPLE__)
    pthread_setname_np(short_name.c_str());
#else
    pthread_setname_np(pthread_self(), short_name.c_str());
#endif
  } catch (...) {
    // Naming is a courtesy to debugging tools; a scan never fails for it.
    log_swallowed_failure(logging::named_logger("lumatrove.util.thread_name"),
                          "set_current_thread_name");
  }
}

}  // namespace lumatrove::util
