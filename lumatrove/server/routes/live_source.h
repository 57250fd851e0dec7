// Which catalogued files the file routes may read: live rows whose file, links followed, lies
// inside the root of the drive it was catalogued on.
#pragma once

#include <string>

namespace lumatrove::server {

// Whether `path`, fully resolved, is `root` (fully resolved) or lies below it. False when either
// cannot be resolved. Never throws.
bool resolves_inside(const std::string& path, const std::string& root);

// Whether the file of a catalog row may be read for an answer: its status is not "removed" and
// its path resolves inside the drive's mount path. Never throws.
bool servable_source(const std::string& status, const std::string& path,
                     const std::string& mount_path);

// Opens `path` read-only (with `flags` added) when it resolves inside `mount_path`, checking the
// file actually opened, so a link swapped in between is refused too. The descriptor, or -1 when
// refused or the open fails. Never throws.
int open_inside_root(const std::string& path, const std::string& mount_path, int flags);

}  // namespace lumatrove::server
