// The page in a dedicated Chromium-family app window with an isolated profile, or else in a tab
// of the default browser.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/util/host.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::launcher {

namespace fs = std::filesystem;

inline constexpr const char* kEnvMode = "LT_BROWSER_MODE";

// The answer of open_window.
struct WindowAnswer {
  std::string mode;                    // "app" or "tab"
  std::optional<std::string> browser;  // the browser's path for "app"
  std::string reason;  // "app-window", "forced by LT_BROWSER_MODE=tab", "no-chromium-found", ...
};

using IsFile = std::function<bool(const fs::path&)>;

// The first candidate browser that exists as a file (fixed places only, never the search path):
// Edge then Chrome on Windows, Chrome, Edge and Brave on macOS, none elsewhere. Never throws.
std::optional<fs::path> find_chromium(Platform platform = current_platform(),
                                      const Env& env = process_env(),
                                      const std::optional<fs::path>& home = {},
                                      const IsFile& is_file = {});

// "browser-profile" in the cache directory.
fs::path browser_profile_dir(const Env& env = process_env(),
                             const std::optional<fs::path>& home = {});

// browser, "--app=URL", "--no-first-run", "--no-default-browser-check", "--user-data-dir=DIR".
std::vector<std::string> build_app_command(const std::string& browser, const std::string& url,
                                           const fs::path& profile_dir);

// The address a browser is started with for `url`. An address that carries the server's key would
// sit in the browser's command line, which every account of the machine can read, for as long as
// the browser runs: such an address is written instead into an owner-only page
// "open-PORT.html" in `data_dir` (default: the application-support directory) that forwards to it,
// and the page's file: address is answered. Any other address comes back unchanged. When the page
// cannot be written, logs one line and answers the address without its key. Never throws.
std::string address_for_browser(const std::string& url,
                                const std::optional<fs::path>& data_dir = {});

// Starts argv detached (null standard streams, a new session); returns its process id. Throws
// std::system_error when it cannot start.
pid_t spawn_detached(const std::vector<std::string>& argv);

// Opens the address in the default browser: "open" on macOS; xdg-open on other systems when a
// display is there (DISPLAY or WAYLAND_DISPLAY), otherwise nothing. Never throws.
void default_tab_open(const std::string& url);

// Waits on a daemon thread "lt-browser-reap" for the process to end, so it never stays defunct.
void default_reaper(pid_t pid);

// Every side effect of open_window; empty members take the real ones.
struct WindowSeams {
  std::optional<Platform> platform{};
  std::optional<Env> env{};
  std::optional<fs::path> home{};
  IsFile exists{};
  std::function<pid_t(const std::vector<std::string>&)> popen{};
  std::function<void(const std::string&)> tab_open{};
  std::function<void(pid_t)> reaper{};
  std::function<void(const fs::path&)> makedirs{};  // throws std::filesystem_error
  std::optional<logging::Logger> log{};
  std::optional<fs::path> data_dir{};  // where address_for_browser writes its page
};

// Shows `url` in an app window when a Chromium-family browser is found (unless LT_BROWSER_MODE
// is "tab"), otherwise in a tab; never waits for the browser and never throws for a browser that
// is missing or fails to start (the answer says why it fell back to a tab).
WindowAnswer open_window(const std::string& url, const WindowSeams& seams = {});

}  // namespace lumatrove::launcher
