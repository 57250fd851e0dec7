// Starting an outside program detached: an argument list, no shell, no waiting for it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lumatrove::server {

// Starts argv[0] (looked up on PATH) with its arguments in a process group of its own and returns
// once it has started; the system adopts it, so no thread or child of this process is left waiting
// for it. Throws RuntimeError with the system's reason when it cannot be started (not found, not
// executable).
void start_detached(const std::vector<std::string>& argv);

using ProgramStarter = std::function<void(const std::vector<std::string>&)>;

}  // namespace lumatrove::server
