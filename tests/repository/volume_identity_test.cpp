#include "lumatrove/repository/volume_identity.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lumatrove::repository {
namespace {

TEST(VolumeIdentity, SerialIsEightUpperCaseHexDigits) {
  EXPECT_EQ(format_volume_serial(0x1A2B3C), "001A2B3C");
  EXPECT_EQ(format_volume_serial(0), "00000000");
  EXPECT_EQ(format_volume_serial(0xDEADBEEF), "DEADBEEF");
}

TEST(VolumeIdentity, WindowsVolumeRootOfAPath) {
  struct Case {
    const char* path;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {"E:\\Photos", "E:\\"},
      {"C:", "C:\\"},
      {"c:\\", "c:\\"},
      {"D:/music/x.mp3", "D:\\"},
      {"\\\\nas\\share\\photos", "\\\\nas\\share\\"},
      {"\\\\nas\\share", "\\\\nas\\share\\"},
      {"\\\\nas", std::nullopt},
      {"", std::nullopt},
      {"relative\\folder", std::nullopt},
      {"/home/user", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windows_volume_root(c.path), c.root);
  }
}

TEST(VolumeIdentity, RootsFromTheDriveMaskInLetterOrder) {
  const std::uint32_t c_d_f = (1u << 2) | (1u << 3) | (1u << 5);
  EXPECT_EQ(roots_from_drive_mask(c_d_f), (std::vector<std::string>{"C:\\", "D:\\", "F:\\"}));
  EXPECT_EQ(roots_from_drive_mask(1u | (1u << 25) | (1u << 26)),
            (std::vector<std::string>{"A:\\", "Z:\\"}));
  EXPECT_TRUE(roots_from_drive_mask(0).empty());
}

#ifndef _WIN32
TEST(VolumeIdentity, RootsAndRelocationAreWindowsOnly) {
  EXPECT_FALSE(volume_root_of("C:\\Photos"));
#ifndef __linux__
  EXPECT_TRUE(probe_identity("/").empty());
#endif
  EXPECT_TRUE(enumerate_roots().empty());
  // A path that is not there has no volume to tell.
  const db::DriveIdentity id = identity_for_new_drive("/media/disk-that-is-not-there");
  EXPECT_FALSE(id.volume_uuid);
  EXPECT_FALSE(id.serial_number);
}
#endif

TEST(VolumeIdentity, MountSourceOfADeviceNumber) {
  const std::string mountinfo =
      "22 1 0:21 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/a\n"
      "36 22 8:1 / /media/usb rw,noatime master:1 - ext4 /dev/sdb1 rw\n"
      "37 22 8:1 /photos /srv/photos rw - ext4 /dev/sdb1 rw\n"
      "38 22 7:0 / /mnt/My\\040Disk rw - vfat /dev/loop\\0400 rw\n"
      "39 22 0:45 / /home rw,relatime - btrfs /dev/nvme0n1p2 rw,subvol=/home\n"
      "garbage line\n";
  struct Case {
    unsigned major, minor;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {8, 1, "/dev/sdb1"},         // a bind mount of the same device names the same source
      {7, 0, "/dev/loop 0"},       // octal escapes decoded
      {0, 45, "/dev/nvme0n1p2"},   // btrfs: the subvolume's anonymous device number
      {0, 21, "overlay"},          // no block device: callers read no identity
      {9, 9, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
    EXPECT_EQ(mount_source_of(mountinfo, c.major, c.minor), c.source);
  }
}

TEST(VolumeIdentity, NewDriveIdentityComesFromTheProbe) {
  const db::DriveIdentity id = identity_for_new_drive("E:\\Photos", [](std::string_view path) {
    EXPECT_EQ(path, "E:\\Photos");
    return VolumeIdentity{"\\\\?\\Volume{1234}\\", "001A2B3C", "Label"};
  });
  EXPECT_EQ(id.volume_uuid, "\\\\?\\Volume{1234}\\");
  EXPECT_EQ(id.serial_number, "001A2B3C");
  EXPECT_FALSE(id.label);

  const db::DriveIdentity failed = identity_for_new_drive(
      "E:\\", [](std::string_view) -> VolumeIdentity { throw std::runtime_error("probe"); });
  EXPECT_FALSE(failed.volume_uuid);
  EXPECT_FALSE(failed.serial_number);
}

}  // namespace
}  // namespace lumatrove::repository
