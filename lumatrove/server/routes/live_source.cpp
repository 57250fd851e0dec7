// The file routes' guard against links out of a drive and rows of removed files.
#include "lumatrove/server/routes/live_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "lumatrove/system/constants.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// Decides whether a path, links followed, lies inside a drive's root, and opens files under that
// rule. Both paths are made canonical first, because within compares text and a link or ".." would
// mislead it. open_inside_root opens first and then checks what the descriptor refers to.
std::optional<fs::path> real_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  return real;
}

bool within(const fs::path& path, const fs::path& root) {
  const std::string p = path.string();
  std::string r = root.string();
  if (p == r) return true;
  // The added slash keeps "/mnt/ab/x" from counting as inside "/mnt/a"; the root "/" already ends
  // in one.
  if (!r.ends_with('/')) r += '/';
  return p.starts_with(r);
}

}  // namespace

bool resolves_inside(const std::string& path, const std::string& root) {
  const auto real = real_path(path);
  const auto real_root = real_path(root);
  return real && real_root && within(*real, *real_root);
}

bool servable_source(const std::string& status, const std::string& path,
                     const std::string& mount_path) {
  return status != FileStatus::kRemoved && resolves_inside(path, mount_path);
}

int open_inside_root(const std::string& path, const std::string& mount_path, int flags) {
  const auto real_root = real_path(mount_path);
  if (!real_root || path.empty()) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return -1;
  // What was opened, not what the name points at now.
  std::optional<fs::path> opened = real_path("/proc/self/fd/" + std::to_string(fd));
  if (!opened) opened = real_path(path);
  // A refusal closes the descriptor first; on success the caller owns it and must close it.
  if (!opened || !within(*opened, *real_root)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace lumatrove::server
