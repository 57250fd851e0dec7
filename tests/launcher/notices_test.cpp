/*
 * Checks which way a user notice takes: a packaged macOS app runs osascript, a packaged Windows
 * app shows a message box, and the remaining combinations tested show nothing. The notify helper
 * passes recording callbacks to notify_user, so no real dialog appears, and each block starts with
 * an empty Shown so that its counts belong to one call.
 */
#include "lumatrove/launcher/notices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumatrove::launcher {
namespace {

using ::testing::ElementsAre;

struct Shown {
  std::vector<std::vector<std::string>> programs;
  std::vector<std::tuple<std::string, std::string, unsigned>> boxes;
};

void notify(Shown& shown, Platform platform, bool frozen,
            const std::string& message = "Lumatrove is already running.") {
  notify_user(
      message, "Lumatrove", platform,
      [&](const std::vector<std::string>& argv) { shown.programs.push_back(argv); }, frozen,
      [&](const std::string& m, const std::string& t, unsigned style) {
        shown.boxes.emplace_back(m, t, style);
      });
}

TEST(Notices, EachSystemShowsItsOwnNoticeOnlyFromAPackagedApp) {
  {
    Shown shown;
    // The text ends up inside an AppleScript string, so quotes and backslashes gain a backslash,
    // the carriage return becomes a space and the newline becomes the two characters \n.
    // Unescaped, the quote would end the string early.
    notify(shown, Platform::macos, true, "Say \"hi\"\\\r\nnow");
    ASSERT_EQ(shown.programs.size(), 1u);
    EXPECT_THAT(shown.programs[0],
                ElementsAre("osascript", "-e",
                            "display dialog \"Say \\\"hi\\\"\\\\ \\nnow\" with title \"Lumatrove\" "
                            "buttons {\"OK\"} default button \"OK\" with icon caution"));
    EXPECT_TRUE(shown.boxes.empty());
  }
  {
    Shown shown;
    notify(shown, Platform::windows, true);
    EXPECT_TRUE(shown.programs.empty());
    ASSERT_EQ(shown.boxes.size(), 1u);
    EXPECT_EQ(shown.boxes[0], std::make_tuple(std::string("Lumatrove is already running."),
                                              std::string("Lumatrove"), kWindowsNoticeStyle));
    // Pinned as a number because the comparison above uses the constant itself and would pass with
    // any value.
    EXPECT_EQ(kWindowsNoticeStyle, 48u);
  }
  for (const auto& [platform, frozen] :
       std::vector<std::pair<Platform, bool>>{{Platform::linux, true},
                                              {Platform::other, true},
                                              {Platform::macos, false},
                                              {Platform::windows, false}}) {
    Shown shown;
    notify(shown, platform, frozen);
    EXPECT_TRUE(shown.programs.empty());
    EXPECT_TRUE(shown.boxes.empty());
  }
}

// The message box throws and the call must still return normally. The program callback can be
// empty because Windows does not use it.
TEST(Notices, AFailingNoticeIsSwallowed) {
  EXPECT_NO_THROW(notify_user(
      "m", "Lumatrove", Platform::windows, {}, true,
      [](const std::string&, const std::string&, unsigned) { throw std::runtime_error("no"); }));
}

}  // namespace
}  // namespace lumatrove::launcher
