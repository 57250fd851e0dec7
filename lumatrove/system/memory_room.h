// How much more memory this process may take before the kernel has to reclaim what its programs
// are using: the machine's available memory, and below it any memory limit of the control
// groups the process runs in (less what their processes hold that cannot be reclaimed without
// swap). Past it, a busy process spends its time in the kernel reading its own code back in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumatrove::system {

// A file's whole text, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// MemAvailable of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> meminfo_available(std::string_view meminfo);

// The room left below the memory limits of the groups that `cgroup_lines` (the text of
// /proc/PID/cgroup) names, and of the groups above them: the smallest limit less what its
// processes hold that is not file cache. Version 1 groups are read under
// `v1_root` (the memory controller's mount), version 2 groups under `v2_root`. Nothing when no
// group has a limit.
std::optional<std::uint64_t> cgroup_memory_room(std::string_view cgroup_lines,
                                                const std::string& v1_root,
                                                const std::string& v2_root,
                                                const FileReader& read);

// The smaller of the two for this process now; nothing when neither can be read.
std::optional<std::uint64_t> memory_room();

}  // namespace lumatrove::system
