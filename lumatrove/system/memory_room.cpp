// Reading the memory the machine and this process's control groups leave free.
#include "lumatrove/system/memory_room.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "lumatrove/util/fs.h"
#include "lumatrove/util/text.h"

namespace lumatrove::system {

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The value of `key` in a "key value" per line text (memory.stat).
std::optional<std::uint64_t> stat_value(std::string_view stat, std::string_view key) {
  for (const std::string& line : util::split(stat, '\n')) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return number(std::string_view(line).substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// One group's room: its limit less what its processes hold outside the file cache, which
// without swap stays put however hard the kernel reclaims.
std::optional<std::uint64_t> group_room(const std::string& folder, bool v2,
                                        const FileReader& read) {
  const auto limit_text = read(folder + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
  if (!limit_text) return std::nullopt;
  const auto limit = number(*limit_text);
  // "max" (version 2) or a value near 2^63 (version 1): no limit.
  if (!limit || *limit >= (std::uint64_t{1} << 62)) return std::nullopt;
  std::uint64_t held = 0;
  if (const auto stat = read(folder + "/memory.stat")) {
    // Version 1's total_ counts include the groups below; version 2's counts always do.
    for (const char* key : v2 ? std::vector<const char*>{"anon", "shmem"}
                              : std::vector<const char*>{"total_rss", "total_shmem"}) {
      held += stat_value(*stat, key).value_or(0);
    }
  }
  return *limit > held ? *limit - held : 0;
}

void keep_smaller(std::optional<std::uint64_t>& room, std::optional<std::uint64_t> other) {
  if (other && (!room || *other < *room)) room = other;
}

}  // namespace

std::optional<std::uint64_t> meminfo_available(std::string_view meminfo) {
  const auto kb = [&]() -> std::optional<std::uint64_t> {
    const std::string_view key = "MemAvailable:";
    const std::size_t at = meminfo.find(key);
    if (at == std::string_view::npos || (at > 0 && meminfo[at - 1] != '\n')) return std::nullopt;
    return number(meminfo.substr(at + key.size()));
  }();
  if (!kb) return std::nullopt;
  return *kb * 1024;
}

std::optional<std::uint64_t> cgroup_memory_room(std::string_view cgroup_lines,
                                                const std::string& v1_root,
                                                const std::string& v2_root,
                                                const FileReader& read) {
  std::optional<std::uint64_t> room;
  for (const std::string& whole_line : util::split(cgroup_lines, '\n')) {
    const std::string_view line = whole_line;
    // "hierarchy-id:controllers:path"
    const std::size_t first = line.find(':');
    const std::size_t second =
        first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (path.empty() || path.front() != '/') continue;
    bool v2 = false;
    if (controllers.empty()) {
      v2 = true;
    } else {
      const auto names = util::split(controllers, ',');
      if (std::find(names.begin(), names.end(), "memory") == names.end()) continue;
    }
    const std::string& root = v2 ? v2_root : v1_root;
    // The group and every group above it, up to the root this process sees (in a container,
    // its own group with the container's limit; on the machine itself, a group without one).
    for (;;) {
      keep_smaller(room, group_room(path == "/" ? root : root + path, v2, read));
      if (path == "/") break;
      path.erase(std::max<std::size_t>(path.rfind('/'), 1));
    }
  }
  return room;
}

std::optional<std::uint64_t> memory_room() {
#ifdef __linux__
  std::optional<std::uint64_t> room;
  const FileReader read = [](const std::string& path) { return util::read_file(path); };
  if (const auto meminfo = read("/proc/meminfo")) room = meminfo_available(*meminfo);
  if (const auto groups = read("/proc/self/cgroup")) {
    // Version 2 alone is mounted at /sys/fs/cgroup; beside version 1 it is under "unified".
    std::error_code ec;
    const bool v2_alone = std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers", ec);
    keep_smaller(room, cgroup_memory_room(*groups, "/sys/fs/cgroup/memory",
                                          v2_alone ? "/sys/fs/cgroup" : "/sys/fs/cgroup/unified",
                                          read));
  }
  return room;
#else
  return std::nullopt;
#endif
}

}  // namespace lumatrove::system
