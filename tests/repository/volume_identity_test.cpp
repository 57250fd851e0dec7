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
TEST(VolumeIdentity, NoDriveLettersOutsideWindows) {
  EXPECT_FALSE(volume_root_of("C:\\Photos"));
#ifndef __linux__
  EXPECT_TRUE(probe_identity("/").empty());
  EXPECT_TRUE(enumerate_roots().empty());
#else
  // The system's own root is mounted, so "/" is the volume root of every folder on it.
  EXPECT_TRUE(volume_root_of("/"));
  EXPECT_FALSE(volume_root_of("/no/such/folder/anywhere"));
#endif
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

// Lines as /proc/self/mountinfo shows them on a desktop with a USB disk, a bind mount of a folder
// of it, the same disk mounted a second time, a loop image and the usual pseudo file systems.
constexpr const char* kDesktopMountinfo =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "23 28 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw\n"
    "24 28 0:5 / /dev rw,nosuid,relatime shared:8 - devtmpfs udev rw,size=8k,mode=755\n"
    "28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "30 28 0:26 / /run rw,nosuid,nodev,noexec,relatime shared:5 - tmpfs tmpfs rw,mode=755\n"
    "33 23 0:29 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw\n"
    "40 28 259:1 / /boot/efi rw,relatime shared:30 - vfat /dev/nvme0n1p1 rw,fmask=0077\n"
    "45 28 7:3 / /snap/core/1 ro,nodev,relatime shared:31 - squashfs /dev/loop3 ro\n"
    "51 30 8:17 / /media/ann/Photo\\040Disk rw,nosuid,nodev,relatime shared:40 - ext4 /dev/sdb1 "
    "rw\n"
    "52 28 8:17 /2019 /srv/photos-2019 rw,relatime shared:40 - ext4 /dev/sdb1 rw\n"
    "53 28 8:17 / /mnt/again rw,relatime shared:40 - ext4 /dev/sdb1 rw\n"
    "54 28 7:0 / /mnt/image rw,relatime shared:41 - ext4 /dev/loop0 rw\n"
    "55 28 0:50 / /mnt/nas rw,relatime shared:42 - nfs4 nas:/export rw,vers=4.2\n"
    "60 54 0:51 / /mnt/image/tmp rw,relatime shared:43 - tmpfs tmpfs rw\n"
    "not a mount line\n"
    "61 28 x:y / /bad rw - ext4 /dev/sdz rw\n";

TEST(VolumeIdentity, MountinfoLinesAndTheVolumeRootsAmongThem) {
  const std::vector<MountEntry> mounts = parse_mountinfo(kDesktopMountinfo);
  ASSERT_EQ(mounts.size(), 14u);  // the two lines that are not mounts are left out
  EXPECT_EQ(mounts[8], (MountEntry{8, 17, "/", "/media/ann/Photo Disk", "ext4", "/dev/sdb1"}));
  EXPECT_EQ(mounts[9].root, "/2019");
  EXPECT_EQ(mounts[12].source, "nas:/export");

  // Whole file systems on block devices, each device once: no pseudo file system, no bind mount
  // of a folder, no second mount of the same disk, no network share.
  EXPECT_EQ(volume_roots_in(mounts),
            (std::vector<std::string>{"/", "/boot/efi", "/media/ann/Photo Disk", "/mnt/image"}));

  struct Case {
    const char* path;
    std::optional<std::string> mount_point;
    std::optional<std::string> inside;
  };
  const Case cases[] = {
      {"/home/ann/Pictures", "/", "home/ann/Pictures"},
      {"/", "/", ""},
      {"/media/ann/Photo Disk", "/media/ann/Photo Disk", ""},
      {"/media/ann/Photo Disk/2019/June", "/media/ann/Photo Disk", "2019/June"},
      {"/media/ann/Photo Disk2", "/", "media/ann/Photo Disk2"},  // a name that only begins alike
      {"/srv/photos-2019/June", "/srv/photos-2019", "2019/June"},  // a bind mount's folder
      {"/mnt/again/2019", "/mnt/again", "2019"},
      {"/mnt/image/tmp/x", "/mnt/image/tmp", "x"},  // the mount on top hides the one below
      {"relative/path", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const MountEntry* m = mount_holding(mounts, c.path);
    EXPECT_EQ(m ? std::optional(m->mount_point) : std::nullopt, c.mount_point);
    EXPECT_EQ(path_inside_volume(mounts, c.path), c.inside);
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
