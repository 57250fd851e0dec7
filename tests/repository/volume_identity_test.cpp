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
TEST(VolumeIdentity, ProbesAreInertOutsideWindows) {
  EXPECT_FALSE(volume_root_of("C:\\Photos"));
  EXPECT_TRUE(probe_identity("/").empty());
  EXPECT_TRUE(enumerate_roots().empty());
  const db::DriveIdentity id = identity_for_new_drive("/media/disk");
  EXPECT_FALSE(id.volume_uuid);
  EXPECT_FALSE(id.serial_number);
}
#endif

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
