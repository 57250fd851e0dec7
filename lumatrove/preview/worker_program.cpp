// Finding the worker program beside the running executable or in the build folder.
#include "lumatrove/preview/worker_program.h"

#include <unistd.h>

#include <system_error>

namespace lumatrove::preview {

namespace {

// Looks for the worker program beside the running executable, then at the path compiled into the
// build. A candidate must be a regular file, since directories can pass the execute check too.
bool executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_worker_executable() {
  std::error_code ec;
  // The link names the running binary itself, so the working directory does not matter.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / kWorkerExecutableName;
    if (executable_file(beside)) return beside;
  }
#ifdef LUMATROVE_EXTRACT_WORKER_BUILD_PATH
  const std::filesystem::path built(LUMATROVE_EXTRACT_WORKER_BUILD_PATH);
  if (executable_file(built)) return built;
#endif
  return std::nullopt;
}

}  // namespace lumatrove::preview
