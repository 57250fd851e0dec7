// The window module's loader: what it says when no module, a module of another build, or a module
// without a display stands in the way; each of these sends the app down the browser road.
#include "lumatrove/window/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lumatrove::window {
namespace {

using ::testing::HasSubstr;

TEST(WindowModule, LoadFailuresSayWhy) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> candidates;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing to look at", {}, "lumatrove-window.so is not in any folder searched"},
      {"no file",
       {dir / "lumatrove-window.so"},
       "lumatrove-window.so is not in " + dir.path().string()},
      {"another build",
       {LUMATROVE_FAKE_WINDOW_MODULE},
       std::string(LUMATROVE_FAKE_WINDOW_MODULE) + ": built for another version of this program"},
      {"no display",
       {LUMATROVE_FAKE_WINDOW_MODULE_NO_DISPLAY},
       "cannot open a display (DISPLAY=, WAYLAND_DISPLAY=)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolkitLoad load = load_toolkit(c.candidates);
    EXPECT_EQ(load.toolkit, nullptr);
    EXPECT_EQ(load.error, c.error);
  }
}

}  // namespace
}  // namespace lumatrove::window
