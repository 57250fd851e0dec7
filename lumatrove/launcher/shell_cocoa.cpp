// The macOS layer of the window shell; its window rule builds everywhere.
#include "lumatrove/launcher/shell_cocoa.h"

namespace lumatrove::launcher {

bool needs_restore(const std::vector<WindowFacts>& windows) {
  for (const WindowFacts& window : windows) {
    if (!window.can_become_main || !window.visible || !window.minimized) continue;
    if (*window.can_become_main && *window.visible && !*window.minimized) return false;
  }
  return true;
}

}  // namespace lumatrove::launcher
