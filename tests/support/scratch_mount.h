// A file system of the test's own mounted at a folder, unmounted at the end: a fresh tmpfs, or an
// ext4 image file mounted through a loop device, so that a test can show what a scan sees when a
// disk is mounted, unmounted or swapped at a catalogued path.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace lumatrove::testing {

class ScratchMount {
 public:
  // A fresh tmpfs at `target` (created when missing).
  static ScratchMount tmpfs(const std::filesystem::path& target) {
    ScratchMount m(target);
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=16m") != 0) {
      m.refused_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
    } else {
      m.mounted_ = true;
    }
    return m;
  }

  // The ext4 image `image` at `target` through a loop device (the device goes with the unmount).
  static ScratchMount ext4_image(const std::filesystem::path& image,
                                 const std::filesystem::path& target) {
    ScratchMount m(target);
    const std::string command = "mount -o loop '" + image.string() + "' '" + target.string() +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      m.refused_ = "mount -o loop refused the image (no loop devices or no privilege)";
    } else {
      m.mounted_ = true;
    }
    return m;
  }

  // Makes an empty ext4 image of `megabytes` at `image` labelled `label`; the reason when it
  // cannot (no mkfs.ext4), else empty.
  static std::string make_ext4_image(const std::filesystem::path& image, int megabytes,
                                     const std::string& label) {
    const std::string command = "truncate -s " + std::to_string(megabytes) + "M '" +
                                image.string() + "' && mkfs.ext4 -q -F -L '" + label + "' '" +
                                image.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "mkfs.ext4 could not make an image";
    return {};
  }

  ScratchMount(ScratchMount&& other) noexcept
      : target_(std::move(other.target_)),
        mounted_(other.mounted_),
        refused_(std::move(other.refused_)) {
    other.mounted_ = false;
  }
  ScratchMount& operator=(ScratchMount&&) = delete;
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  ~ScratchMount() { unmount(); }

  // Empty when mounted.
  const std::string& refused() const { return refused_; }

  void unmount() {
    if (mounted_ && ::umount2(target_.c_str(), 0) != 0) ::umount2(target_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  explicit ScratchMount(const std::filesystem::path& target) : target_(target) {
    std::filesystem::create_directories(target);
  }

  std::filesystem::path target_;
  bool mounted_ = false;
  std::string refused_;
};

}  // namespace lumatrove::testing
