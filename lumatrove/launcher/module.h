// The launcher floor's module, lumatrove-launcher.so: the loopback HTTP client
// (launcher/loopback_client.h) that probes and asks a running copy. Loaded by the first such
// request.
#pragma once

#include <cstdint>
#include <optional>

#include "lumatrove/launcher/loopback_client.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::launcher {

inline constexpr std::uint32_t LAUNCHER_MODULE_ABI_VERSION = 1;
inline constexpr const char* LAUNCHER_MODULE_ENTRY_NAME = "lumatrove_launcher_module";

struct LauncherModuleApi {
  util::ModuleStamp stamp;
  std::optional<LoopbackAnswer> (*loopback_exchange)(const LoopbackRequest& request);
};

constexpr util::ModuleStamp launcher_module_stamp() {
  return {LAUNCHER_MODULE_ABI_VERSION, static_cast<std::uint32_t>(sizeof(LauncherModuleApi))};
}

const util::ModuleSpec& launcher_module_spec();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const LauncherModuleApi& launcher_module();

}  // namespace lumatrove::launcher
