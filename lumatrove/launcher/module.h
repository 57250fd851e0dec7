// The launcher floor's module, lumatrove-launcher.so: the loopback HTTP client
// (launcher/loopback_client.h) that probes and asks a running copy. Loaded by the first such
// request.
#pragma once

#include <cstdint>
#include <optional>

#include "lumatrove/launcher/loopback_client.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::launcher {

struct LauncherModuleApi {
  std::optional<LoopbackAnswer> (*loopback_exchange)(const LoopbackRequest& request);
};

// The program's slot for the module, where its entry registers the table.
util::FunctionModule<LauncherModuleApi>& launcher_module_slot();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const LauncherModuleApi& launcher_module();

}  // namespace lumatrove::launcher
