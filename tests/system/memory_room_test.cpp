// Tests of the memory room read from /proc/meminfo and the control groups' files.
#include "lumatrove/system/memory_room.h"

#include <gtest/gtest.h>

#include <map>

namespace lumatrove::system {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(MemoryRoom, MeminfoAvailableIsReadInBytes) {
  EXPECT_EQ(meminfo_available("MemTotal:       24000000 kB\nMemFree:  100 kB\n"
                              "MemAvailable:   20480 kB\nBuffers: 1 kB\n"),
            std::optional<std::uint64_t>(20480 * 1024));
  EXPECT_EQ(meminfo_available("MemTotal: 1 kB\n"), std::nullopt);
  EXPECT_EQ(meminfo_available("NotMemAvailable: 5 kB\n"), std::nullopt);
}

TEST(MemoryRoom, TheTightestGroupLimitLessWhatCannotBeReclaimed) {
  const std::map<std::string, std::string> files = {
      // Version 1: the scan's group limited to 85 MiB, 40 MiB of it anonymous or shared memory
      // and the rest file cache, under a parent limited to 1 GiB.
      {"/v1/parent/scan/memory.limit_in_bytes", std::to_string(85 * kMiB) + "\n"},
      {"/v1/parent/scan/memory.stat", "cache 900\nrss 1\ntotal_cache 40000000\ntotal_rss " +
                                          std::to_string(30 * kMiB) + "\ntotal_shmem " +
                                          std::to_string(10 * kMiB) + "\n"},
      {"/v1/parent/memory.limit_in_bytes", std::to_string(1024 * kMiB)},
      {"/v1/parent/memory.stat", "total_rss 0\n"},
      // No limit: the value near 2^63 version 1 writes.
      {"/v1/free/memory.limit_in_bytes", "9223372036854771712\n"},
      // Version 2: no limit on the group, 200 MiB on the one above; over the limit is no room.
      {"/v2/a/b/memory.max", "max\n"},
      {"/v2/a/memory.max", std::to_string(200 * kMiB) + "\n"},
      {"/v2/a/memory.stat", "anon " + std::to_string(150 * kMiB) + "\nfile 99999999\nshmem 0\n"},
      {"/v2/full/memory.max", std::to_string(10 * kMiB)},
      {"/v2/full/memory.stat", "anon " + std::to_string(11 * kMiB) + "\n"},
  };
  // A container's own group is the root it sees.
  std::map<std::string, std::string> container = {
      {"/v2/memory.max", std::to_string(512 * kMiB)},
      {"/v2/memory.stat", "anon " + std::to_string(12 * kMiB) + "\n"},
  };
  const FileReader read = [&](const std::string& path) -> std::optional<std::string> {
    const auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  const struct {
    const char* cgroup;
    std::optional<std::uint64_t> room;
  } cases[] = {
      {"12:memory:/parent/scan\n3:cpu,cpuacct:/other\n", 45 * kMiB},
      {"4:cpuset:/parent/scan\n", std::nullopt},  // no memory controller named
      {"12:blkio,memory:/free\n", std::nullopt},
      {"0::/a/b\n", 50 * kMiB},
      {"0::/full\n", 0},
      {"12:memory:/parent/scan\n0::/a/b\n", 45 * kMiB},
      {"12:memory:/\n0::/\n", std::nullopt},
      {"garbage\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cgroup_memory_room(c.cgroup, "/v1", "/v2", read), c.room) << c.cgroup;
  }
  const FileReader in_container = [&](const std::string& path) -> std::optional<std::string> {
    const auto it = container.find(path);
    if (it == container.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(cgroup_memory_room("0::/\n", "/v1", "/v2", in_container), 500 * kMiB);
}

}  // namespace
}  // namespace lumatrove::system
