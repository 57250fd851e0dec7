// Scan roots resolved to the real path that names their drive.
#include "lumatrove/pipeline/scan_root.h"

#include <filesystem>
#include <system_error>

#include "lumatrove/util/errors.h"

namespace lumatrove::pipeline {
namespace fs = std::filesystem;

std::string resolve_scan_root(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) {
    throw FileNotFoundError("path does not exist: " + path);
  }
  if (!fs::is_directory(path, ec)) {
    throw NotADirectoryError("path is not a directory: " + path);
  }
  // canonical resolves every link and drops "." and ".." and a trailing separator.
  return fs::canonical(path).string();
}

}  // namespace lumatrove::pipeline
