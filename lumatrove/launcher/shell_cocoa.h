// The macOS layer of the window shell: menus, the application delegate through which Command-Q
// and a Dock click reach the shell, native alerts, the deferred completion of a quit and bringing
// another running copy forward. The window rule below is portable; the layer exists only on macOS.
#pragma once

#include <optional>
#include <vector>

namespace lumatrove::launcher {

struct ShellLayer;

// What one application window answers; nothing where asking it failed.
struct WindowFacts {
  std::optional<bool> can_become_main;
  std::optional<bool> visible;
  std::optional<bool> minimized;
};

// True when no window can become the main window while visible and not minimised (a window whose
// questions failed is skipped).
bool needs_restore(const std::vector<WindowFacts>& windows);

#if defined(__APPLE__)
ShellLayer make_cocoa_layer();
#endif

}  // namespace lumatrove::launcher
