/*
 * Checks how a page address is shown: in an app window of a Chromium browser if one is found and
 * starts, otherwise in a browser tab. The search looks at fixed paths through a passed-in
 * `exists`, and `open_window` returns the mode, the browser and the reason for its choice. A fake
 * desktop records started commands, tabs and reaped processes, so no browser runs. The last test
 * uses a real folder, because file permissions and page content matter there.
 */
#include "lumatrove/launcher/app_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace lumatrove::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The seams capture `this`, so the object must stay alive and in place while they are used. Each
// test case takes a fresh one, as the recorded lists are never cleared.
struct FakeDesktop {
  std::set<std::string> files;
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> tabs;
  std::vector<pid_t> reaped;
  bool spawn_fails = false;

  WindowSeams seams(Platform platform, Env env) {
    WindowSeams s;
    s.platform = platform;
    s.env = std::move(env);
    s.home = fs::path("/Users/ann");
    s.exists = [this](const fs::path& p) { return files.count(p.string()) > 0; };
    s.popen = [this](const std::vector<std::string>& argv) -> pid_t {
      // Thrown before anything is recorded, so a failed start leaves `started` empty.
      if (spawn_fails) throw std::system_error(EACCES, std::generic_category(), "exec");
      started.push_back(argv);
      // A fixed process id, which must turn up again in `reaped`.
      return 4321;
    };
    s.tab_open = [this](const std::string& url) { tabs.push_back(url); };
    s.reaper = [this](pid_t pid) { reaped.push_back(pid); };
    // The home folder is invented, so creating a profile folder below it must do nothing.
    s.makedirs = [](const fs::path&) {};
    return s;
  }
};

TEST(FindChromium, FixedPlacesInOrder) {
  const Env win = {{"PROGRAMFILES", "C:\\Program Files"},
                   {"PROGRAMFILES(X86)", "C:\\Program Files (x86)"},
                   {"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"}};
  std::set<std::string> files = {
      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"};
  // Captures `files` by reference, so assigning a new set below changes what this same lambda
  // finds.
  const auto exists = [&](const fs::path& p) { return files.count(p.string()) > 0; };
  // Chrome is present in the first program folder and Edge in the second, yet Edge wins: the order
  // of browsers counts before the order of folders.
  EXPECT_EQ(find_chromium(Platform::windows, win, fs::path("/x"), exists)->string(),
            "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe");

  files = {"/Users/ann/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
           "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser"};
  // The same rule on macOS: Chrome in the user's own Applications folder goes before Brave in the
  // shared one.
  EXPECT_EQ(find_chromium(Platform::macos, {}, fs::path("/Users/ann"), exists)->string(),
            "/Users/ann/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  // Safari is not built on Chromium, so it must not be offered for an app window.
  files = {"/Applications/Safari.app/Contents/MacOS/Safari"};
  EXPECT_FALSE(find_chromium(Platform::macos, {}, fs::path("/Users/ann"), exists).has_value());

  files = {"/usr/bin/chromium", "/usr/bin/google-chrome"};
  // Both browsers exist, but Linux has no fixed places to look in, so nothing is found.
  EXPECT_FALSE(find_chromium(Platform::linux, {}, fs::path("/home/ann"), exists).has_value());
}

TEST(OpenWindow, AppWindowOrTab) {
  const std::string url = "http://127.0.0.1:8765/";
  const std::string chrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";

  FakeDesktop mac;
  mac.files = {chrome};
  WindowAnswer answer = open_window(url, mac.seams(Platform::macos, {}));
  EXPECT_EQ(answer.mode, "app");
  EXPECT_EQ(answer.browser, chrome);
  EXPECT_EQ(answer.reason, "app-window");
  ASSERT_EQ(mac.started.size(), 1u);
  EXPECT_EQ(mac.started[0][0], chrome);
  // The address travels inside the `--app=` argument, which makes Chromium show it in a window
  // without tabs or an address bar.
  EXPECT_EQ(mac.started[0][1], "--app=" + url);
  EXPECT_EQ(mac.started[0][2], "--no-first-run");
  EXPECT_EQ(mac.started[0][3], "--no-default-browser-check");
  // A profile folder of its own keeps the window apart from the person's everyday browser session.
  EXPECT_THAT(mac.started[0][4], HasSubstr("--user-data-dir="));
  EXPECT_THAT(mac.started[0][4], HasSubstr("browser-profile"));
  // The started process is handed over by its id so that it can be collected when it ends.
  EXPECT_THAT(mac.reaped, ElementsAre(4321));
  EXPECT_THAT(mac.tabs, IsEmpty());

  struct Case {
    const char* name;
    Platform platform;
    Env env;
    bool spawn_fails;
    std::string reason;
  };
  // Each case has Chrome on the disk, so the tab must come from the mode, the platform or the
  // failed start, never from a missing browser.
  const Case cases[] = {
      {"forced, in capitals with blanks",
       Platform::macos,
       {{"LT_BROWSER_MODE", "  TAB "}},
       false,
       "forced by LT_BROWSER_MODE=tab"},
      {"an unknown mode counts as auto",
       Platform::linux,
       {{"LT_BROWSER_MODE", "kiosk"}},
       false,
       "no-chromium-found"},
      {"Linux never looks for an app window", Platform::linux, {}, false, "no-chromium-found"},
      {"the browser cannot be started",
       Platform::macos,
       {},
       true,
       "spawn-failed: exec: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    desktop.files = {chrome, "/usr/bin/chromium"};
    desktop.spawn_fails = c.spawn_fails;
    answer = open_window(url, desktop.seams(c.platform, c.env));
    EXPECT_EQ(answer.mode, "tab");
    EXPECT_FALSE(answer.browser.has_value());
    // The mode is trimmed and lowercased before it is reported, so "  TAB " appears as "tab". For
    // a failed start the reason ends with the text of the exception.
    EXPECT_EQ(answer.reason, c.reason);
    // Even after a failed start the page is opened, and exactly once.
    EXPECT_THAT(desktop.tabs, ElementsAre(url));
  }
}

// A browser's command line is readable by every account of the machine: a page address with the
// server's key goes in through an owner-only page that forwards to it.
TEST(OpenWindow, KeyedAddressReachesTheBrowserOnlyThroughAnOwnerOnlyPage) {
  lumatrove::testing::TempDir data;
  const std::string keyed = "http://127.0.0.1:8765/?key=5ec7e7";
  const std::string chrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  FakeDesktop mac;
  mac.files = {chrome};
  WindowSeams seams = mac.seams(Platform::macos, {});
  seams.data_dir = data.path();
  open_window(keyed, seams);
  ASSERT_EQ(mac.started.size(), 1u);
  // The key is searched for in each argument, since it would be just as exposed in one other than
  // the address.
  for (const std::string& arg : mac.started[0])
    EXPECT_THAT(arg, ::testing::Not(HasSubstr("5ec7e7")));
  // The port is part of the file name, so servers on different ports do not overwrite each other's
  // page.
  const fs::path page = data.path() / "open-8765.html";
  EXPECT_EQ(mac.started[0][1], "--app=file://" + page.string());
  // Masking with `perms::all` leaves the permission bits for an exact comparison: read and write
  // for the owner, nothing for group or others.
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(page);
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A refresh with delay 0 sends the browser on to the full address at once.
  EXPECT_THAT(html, HasSubstr("content=\"0;url=" + keyed + "\""));

  // The tab road too; an address without a key goes as it is.
  FakeDesktop linux_desktop;
  // The same data folder and port give the same page path as above, which is why `page` can be
  // expected again.
  WindowSeams tab = linux_desktop.seams(Platform::linux, {{"LT_BROWSER_MODE", "tab"}});
  tab.data_dir = data.path();
  open_window(keyed, tab);
  open_window("http://127.0.0.1:8765/", tab);
  EXPECT_THAT(linux_desktop.tabs, ElementsAre("file://" + page.string(), "http://127.0.0.1:8765/"));
}

}  // namespace
}  // namespace lumatrove::launcher
