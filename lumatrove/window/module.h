// The boundary between the program and the window toolkit module, and the program's loader of it.
// The module links the graphical toolkit; the program dlopens it only when it opens a window.
//
// The table passes C++ objects (one tree, one compiler); the version and the layout sizes guard
// against a module from another build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lumatrove/window/toolkit.h"

namespace lumatrove::window {

inline constexpr std::uint32_t kWindowModuleAbiVersion = 1;
// The module's file name and the one symbol it exports.
inline constexpr const char* kWindowModuleFileName = "lumatrove-window.so";
inline constexpr const char* kWindowModuleEntryName = "lumatrove_window_module";

struct WindowModuleApi {
  std::uint32_t abi_version;
  std::uint32_t api_size;     // sizeof(WindowModuleApi)
  std::uint32_t spec_size;    // sizeof(WindowSpec)
  std::uint32_t events_size;  // sizeof(WindowEvents)
  std::uint32_t run_size;     // sizeof(RunOptions)
  // Makes the toolkit when it can run here (a display to open, the web engine present); false
  // with `error` filled otherwise. Never throws. Called on the main thread.
  bool (*open)(std::unique_ptr<Toolkit>& toolkit, std::string& error) noexcept;
};

// The exported entry (extern "C"): the module's table, which lives as long as the process.
using WindowModuleEntry = const WindowModuleApi* (*)();

// The table values this program expects (the module fills its own the same way).
constexpr WindowModuleApi window_module_api_layout() {
  return WindowModuleApi{kWindowModuleAbiVersion,
                         static_cast<std::uint32_t>(sizeof(WindowModuleApi)),
                         static_cast<std::uint32_t>(sizeof(WindowSpec)),
                         static_cast<std::uint32_t>(sizeof(WindowEvents)),
                         static_cast<std::uint32_t>(sizeof(RunOptions)),
                         nullptr};
}

// Where the module is looked for, in order: the build tree's copy, beside the executable, the
// library folder of an installation relative to the executable, the configured installation's.
std::vector<std::filesystem::path> window_module_candidates();

struct ToolkitLoad {
  std::unique_ptr<Toolkit> toolkit;  // null when none could be made
  std::string error;                 // why not (the loader's or the module's own text)
};

// dlopens the first candidate that exists and loads with a matching table, and asks it for the
// toolkit; a module that loaded stays open. Never throws.
ToolkitLoad load_toolkit(const std::vector<std::filesystem::path>& candidates);

}  // namespace lumatrove::window
