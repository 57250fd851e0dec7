// The portable rules of the macOS and Windows layers of the window shell.
#include <gtest/gtest.h>

#include "lumatrove/launcher/shell_cocoa.h"
#include "lumatrove/launcher/shell_windows.h"

namespace lumatrove::launcher {
namespace {

// Checks the rules of the two platform layers that need no window system, by calling plain
// functions with plain values. The runtime tests feed version strings to the acceptance rule and
// then to the lookup that applies it, with the registry and the folder check replaced by lambdas.
// The naming tests pin how a data folder path is normalised before it is hashed into the names
// that two copies must agree on. The last test builds window facts by hand and asks whether a
// window has to be brought back.
TEST(WindowsShellLayer, RuntimeVersionUsable) {
  struct Case {
    const char* pv;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"86.0.622.0", true},    {"120.0.1.0", true},     {" 86.0.622.1\n", true},
      {"86.0.621.99", false},  {"0.0.0.0", false},      {"", false},
      {"86.0.622", false},     {"86.0.622.0.1", false}, {"86.0.x.0", false},
      {"85.9.999.999", false}, {"86..622.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pv);
    EXPECT_EQ(runtime_version_usable(c.pv), c.usable);
  }
}

TEST(WindowsShellLayer, RuntimeAvailability) {
  std::vector<std::string> reads;
  // Each call builds a reader with its own pair of answers, captured by copy because the
  // parameters are gone once this lambda returns. All readers append to the one reads list, so the
  // reads add up across the expectations below.
  const auto registry = [&](std::optional<std::string> hklm, std::optional<std::string> hkcu) {
    return [&reads, hklm, hkcu](const std::string& hive, const std::string& key) {
      reads.push_back(hive + "\\" + key);
      return hive == "HKLM" ? hklm : hkcu;
    };
  };
  const auto no_folder = [](const std::string&) { return false; };
  const auto folder = [](const std::string& path) { return path == "C:\\WebView2"; };

  // A fixed runtime folder that is missing wins over a usable registered runtime.
  EXPECT_FALSE(runtime_available_with("C:\\Missing", folder, registry("120.0.1.0", "120.0.1.0")));
  EXPECT_TRUE(reads.empty());
  EXPECT_TRUE(runtime_available_with("C:\\WebView2", folder, registry(std::nullopt, std::nullopt)));
  // Left-overs of an uninstalled runtime do not count; the user's own install does.
  EXPECT_FALSE(runtime_available_with(std::nullopt, no_folder, registry("0.0.0.0", "")));
  EXPECT_TRUE(runtime_available_with(std::nullopt, no_folder, registry("0.0.0.0", "110.0.1587.0")));
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0],
            "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\"
            "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(reads[1],
            "HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\"
            "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
}

TEST(WindowsShellLayer, InstanceNamesIgnoreCaseSeparatorsAndTrailingSlashes) {
  // sha256("c:\users\ann\appdata\local\lumatrove"), first 24 digits, worked out with sha256sum.
  const InstanceNames names = instance_names("C:\\Users\\Ann\\AppData\\Local\\Lumatrove");
  EXPECT_EQ(names.mutex, "Local\\Lumatrove-shell-bb5111a89c627ced8d7631fc");
  EXPECT_EQ(names.event, "Local\\Lumatrove-shell-bb5111a89c627ced8d7631fc-activate");
  for (const char* spelling :
       {"c:\\users\\ann\\appdata\\local\\lumatrove\\", "C:/Users/Ann/AppData/Local/Lumatrove/",
        "C:\\Users\\Ann\\AppData\\Local\\Temp\\..\\Lumatrove",
        "C:\\Users\\.\\Ann\\\\AppData\\Local\\LUMATROVE"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(instance_names(spelling).mutex, names.mutex);
  }
  EXPECT_NE(instance_names("D:\\Users\\Ann\\AppData\\Local\\Lumatrove").mutex, names.mutex);
}

TEST(WindowsShellLayer, NormalisedPathsKeepTheirRoot) {
  // A ".." at the root is dropped, and for a network path the server and share together are the
  // root. A relative path has no root to stop at, so in the third case one ".." cancels "a" and
  // the other stays.
  EXPECT_EQ(normalise_windows_path("C:\\..\\Data"), "c:\\data");
  EXPECT_EQ(normalise_windows_path("\\\\Server\\Share\\..\\X"), "\\\\server\\share\\x");
  EXPECT_EQ(normalise_windows_path("a\\..\\..\\b"), "..\\b");
}

TEST(CocoaShellLayer, NeedsRestore) {
  // In order: whether the window can be the main one (nullopt when asking failed), whether it is
  // visible, and whether it is minimised.
  const WindowFacts shown{true, true, false};
  const WindowFacts hidden{true, false, false};
  const WindowFacts minimised{true, true, true};
  const WindowFacts panel{false, true, false};
  const WindowFacts failing{std::nullopt, true, false};
  struct Case {
    const char* name;
    std::vector<WindowFacts> windows;
    bool restore;
  };
  const std::vector<Case> cases = {
      {"no windows", {}, true},
      {"one shown", {shown}, false},
      {"hidden only", {hidden}, true},
      {"minimised only", {minimised}, true},
      {"a panel cannot be the main window", {panel}, true},
      {"a failing window is skipped", {failing, hidden}, true},
      {"one shown among others", {failing, minimised, shown}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_restore(c.windows), c.restore);
  }
}

}  // namespace
}  // namespace lumatrove::launcher
