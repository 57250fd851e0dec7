// Where the worker program is: the separate process that runs outside-format extractors for a
// scan and renders PDF pages for previews, so that neither can hang or crash its caller.
#pragma once

#include <filesystem>
#include <optional>

namespace lumatrove::preview {

inline constexpr const char* kWorkerExecutableName = "lumatrove-extract-worker";

// The worker program: beside the running executable, else where this build put it; nothing when
// neither exists.
std::optional<std::filesystem::path> find_worker_executable();

}  // namespace lumatrove::preview
