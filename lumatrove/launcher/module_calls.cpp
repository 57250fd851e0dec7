// The loopback client, forwarded to the module; the module's own file defines the same function,
// so a program that links that file never uses this one.
#include "lumatrove/launcher/module.h"

namespace lumatrove::launcher {

std::optional<LoopbackAnswer> loopback_exchange(const LoopbackRequest& request) {
  return launcher_module().loopback_exchange(request);
}

}  // namespace lumatrove::launcher
