// Tests of the platform wording table and its payload.
#include "lumatrove/system/platform_labels.h"
#include "lumatrove/util/json.h"

#include <gtest/gtest.h>

namespace lumatrove::platform_labels {
namespace {

// The payloads are compared as dumped text, so the member order is fixed along with the wording.
// The "other" row differs from the Linux one only in its "os" value. The doubled backslashes in
// the Windows path are JSON escapes inside a raw string; the value itself holds single ones.
TEST(PlatformLabelsTest, PayloadPerPlatform) {
  const std::vector<std::pair<Platform, std::string>> cases = {
      {Platform::macos,
       R"({"os":"macos","file_manager":"Finder","reveal_label":"Reveal in Finder",)"
       R"("path_example":"/Users/you/Pictures",)"
       R"("relaunch_hint":"To use Lumatrove again, open the app from your Applications folder."})"},
      {Platform::windows,
       R"({"os":"windows","file_manager":"Explorer","reveal_label":"Show in Explorer",)"
       R"("path_example":"C:\\Users\\you\\Pictures",)"
       R"("relaunch_hint":"To use Lumatrove again, run start.cmd from the Lumatrove folder."})"},
      {Platform::linux,
       R"({"os":"linux","file_manager":"file manager","reveal_label":"Show in file manager",)"
       R"("path_example":"/home/you/Pictures",)"
       R"("relaunch_hint":"To use Lumatrove again, run ./start.sh from the Lumatrove folder."})"},
      {Platform::other,
       R"({"os":"other","file_manager":"file manager","reveal_label":"Show in file manager",)"
       R"("path_example":"/home/you/Pictures",)"
       R"("relaunch_hint":"To use Lumatrove again, run ./start.sh from the Lumatrove folder."})"},
  };
  for (const auto& [platform, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(payload(platform).dump(), expected);
  }
}

// System names without an entry of their own, such as "FreeBSD", fall back to "other".
TEST(PlatformLabelsTest, SystemNamesMapToKeys) {
  EXPECT_EQ(platform_key_for_system("Darwin"), "macos");
  EXPECT_EQ(platform_key_for_system("Windows"), "windows");
  EXPECT_EQ(platform_key_for_system("Linux"), "linux");
  EXPECT_EQ(platform_key_for_system("FreeBSD"), "other");
  // Without an argument the payload describes the platform the test runs on, so the expected key
  // is computed and not written out, and the check holds on each system.
  EXPECT_EQ(payload()["os"], platform_key(current_platform()));
}

}  // namespace
}  // namespace lumatrove::platform_labels
