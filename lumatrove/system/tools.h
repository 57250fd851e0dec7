// Finding optional outside programs and the options that start them without a console window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/util/host.h"

namespace lumatrove::tools {

namespace fs = std::filesystem;

// Windows process-creation flag that starts a console program without a window.
inline constexpr unsigned long kCreateNoWindow = 0x08000000;

// Options to add to every start of a console program.
struct ProcessStartFlags {
  unsigned long creation_flags = 0;
};

// Folders where package managers put programs, searched after the search path. `home` defaults to
// the user's home; Windows entries read LOCALAPPDATA and ProgramFiles from `env`. Never throws.
std::vector<fs::path> well_known_tool_dirs(Platform platform = current_platform(),
                                           const std::optional<fs::path>& home = {},
                                           const Env& env = process_env());

// The path of the executable `name` on `search_path` (default: PATH of `env`), else in
// `extra_dirs` (default: well_known_tool_dirs), or nothing. Empty entries are skipped; on
// Windows candidates come from PATHEXT. Not cached. Never throws.
std::optional<fs::path> find_tool(std::string_view name,
                                  const std::optional<std::string>& search_path = {},
                                  const std::optional<std::vector<fs::path>>& extra_dirs = {},
                                  Platform platform = current_platform(),
                                  const Env& env = process_env());

// kCreateNoWindow on Windows, no flags elsewhere.
ProcessStartFlags no_window_kwargs(Platform platform = current_platform());

}  // namespace lumatrove::tools
