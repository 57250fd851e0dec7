// A folder shown read-only at another path through a bind mount, so that even a process running
// as root cannot write there: what another user sees of a catalog in a folder that is not theirs.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace lumatrove::testing {

class ReadOnlyMount {
 public:
  // Shows `source` read-only at `target` (created when missing). `refused()` tells why not when
  // the system does not allow the mount (no privilege for it).
  ReadOnlyMount(const std::filesystem::path& source, const std::filesystem::path& target)
      : target_(target) {
    std::filesystem::create_directories(target);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      refused_ = std::string("bind mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      refused_ = std::string("read-only remount: ") + std::strerror(errno);
    }
  }
  ~ReadOnlyMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

  // Empty when the read-only view stands.
  const std::string& refused() const { return refused_; }
  const std::filesystem::path& path() const { return target_; }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
  std::string refused_;
};

}  // namespace lumatrove::testing
