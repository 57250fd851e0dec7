// The folder picker's parts: the shortcut roots of this computer, the refusal message, and the
// listing with its roots given (a seam for tests).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/util/host.h"
#include "lumatrove/server/http.h"

namespace lumatrove::server {

inline constexpr std::size_t kBrowseEntryLimit = 500;
inline constexpr std::size_t kBrowseFileLimit = 500;

// Where the shortcuts come from: the home folder, the folders whose sub-folders are drives, and
// Windows drive roots ("C:\").
struct BrowseRoots {
  std::filesystem::path home;
  std::vector<std::filesystem::path> mount_folders;
  std::vector<std::string> drive_letters;
};

// This computer's roots: "/Volumes" on macOS, the drive letters whose root exists on Windows,
// else "/media/<user>", "/run/media/<user>", "/media", "/run/media", "/mnt" where they exist.
BrowseRoots host_browse_roots(const Env& env = process_env());

// "Home", the usual folders inside it, then the drives; no path twice. Unreadable ones are left
// out.
Row browse_shortcuts(const BrowseRoots& roots, bool show_hidden);

// The refusal for a folder that cannot be listed; on macOS with EPERM (or no code) it carries the
// privacy advice.
std::string permission_denied_message(const std::string& path, std::optional<int> code,
                                      Platform platform = current_platform());

// GET /browse over the given roots.
Response browse(const Request& request, const BrowseRoots& roots);

}  // namespace lumatrove::server
