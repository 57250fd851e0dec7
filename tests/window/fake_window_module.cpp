// Window modules for the loader's tests: one from another build of the program (its table's
// version does not match), and, with LUMATROVE_FAKE_WINDOW_REFUSES, one that cannot open a display.
#include "lumatrove/window/module.h"

namespace {

bool refuse(std::unique_ptr<lumatrove::window::Toolkit>&, std::string& error) noexcept {
  error = "cannot open a display (DISPLAY=, WAYLAND_DISPLAY=)";
  return false;
}

constexpr lumatrove::window::WindowModuleApi make() {
  lumatrove::window::WindowModuleApi api = lumatrove::window::window_module_api_layout();
#ifdef LUMATROVE_FAKE_WINDOW_REFUSES
  api.open = refuse;
#else
  api.abi_version += 1;
  api.open = refuse;
#endif
  return api;
}

constexpr lumatrove::window::WindowModuleApi kApi = make();

}  // namespace

extern "C" __attribute__((visibility("default"))) const lumatrove::window::WindowModuleApi*
lumatrove_window_module() {
  return &kApi;
}
