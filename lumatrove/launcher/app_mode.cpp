// Opening the page: app window, tab, and the detached browser process.
#include "lumatrove/launcher/app_mode.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lumatrove/server/access.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/html.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/unicode.h"

// Shows the page in a browser and makes sure the started process is collected when it ends.
// open_window first turns the page's address into one fit for a command line, so that window and
// tab are given the same form of it, then reads the mode, looks for a Chromium-family browser and
// starts it with a profile of its own. A forced tab, no browser found or a failed start all lead
// to the tab opener instead. A started process id goes to a reaper, so nothing waits for the
// browser. Children inherit this program's environment through environ.
extern char** environ;

namespace lumatrove::launcher {

namespace {

// The error_code overload does not throw for a path that cannot be examined; such a path counts as
// no file.
bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Joined by hand with backslashes, so the result does not depend on the separator of the host. A
// base that already ends in a backslash gets no second one, and an empty base gets none in front.
fs::path windows_join(const std::string& base, std::initializer_list<const char*> parts) {
  std::string out = base;
  for (const char* part : parts) {
    if (!out.empty() && out.back() != '\\') out += '\\';
    out += part;
  }
  return fs::path(out);
}

// The order of the list is the order of preference, because find_chromium stops at the first hit.
// A variable without a value adds no candidate.
std::vector<fs::path> candidates(Platform platform, const Env& env, const fs::path& home) {
  std::vector<fs::path> out;
  if (platform == Platform::windows) {
    for (const char* var : {"PROGRAMFILES", "PROGRAMFILES(X86)"}) {
      if (auto base = env_get(env, var)) {
        out.push_back(windows_join(*base, {"Microsoft", "Edge", "Application", "msedge.exe"}));
      }
    }
    for (const char* var : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
      if (auto base = env_get(env, var)) {
        out.push_back(windows_join(*base, {"Google", "Chrome", "Application", "chrome.exe"}));
      }
    }
  } else if (platform == Platform::macos) {
    const char* apps[][2] = {{"Google Chrome.app", "Google Chrome"},
                             {"Microsoft Edge.app", "Microsoft Edge"},
                             {"Brave Browser.app", "Brave Browser"}};
    for (const auto& app : apps) {
      // Both folders are tried for one browser before the next browser, so a Chrome under the home
      // folder wins over an Edge in /Applications.
      for (const std::string& root :
           {std::string("/Applications"), home.generic_string() + "/Applications"}) {
        out.emplace_back(root + "/" + app[0] + "/Contents/MacOS/" + app[1]);
      }
    }
  }
  return out;
}

// A path as the tail of a file: URL, every byte outside the unreserved set and "/" escaped.
std::string file_url(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // The bytes are taken as unsigned: a negative char would be outside what isalnum accepts and
  // would break the table index below.
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      // High half first, then the low half: a space is 0x20 and becomes "%20", the byte 0xC3
      // becomes "%C3".
      url += kHex[c >> 4];
      url += kHex[c & 0x0f];
    }
  }
  return url;
}

}  // namespace

std::string address_for_browser(const std::string& url, const std::optional<fs::path>& data_dir) {
  // An address that removing the key does not change carries no key, so it needs no page in
  // between.
  if (server::without_page_key(url) == url) return url;
  const auto port = server::port_of_address(url);
  const logging::Logger log = logging::get_logger("app");
  try {
    // Thrown rather than returned, so a missing port ends like a failed write: one warning and the
    // address without its key.
    if (!port) throw ValueError("no port in the page's address");
    return file_url(server::write_open_page(url, data_dir));
  } catch (const std::exception& e) {
    log.warning(std::string("app-mode: could not write the page that opens Lumatrove (") +
                e.what() + "); opening its address without the key");
    return server::without_page_key(url);
  }
}

std::optional<fs::path> find_chromium(Platform platform, const Env& env,
                                      const std::optional<fs::path>& home, const IsFile& is_file) {
  // An empty std::function throws when called, so the real file check stands in for it.
  const IsFile test = is_file ? is_file : IsFile(is_regular_file);
  for (const fs::path& candidate : candidates(platform, env, home.value_or(user_home()))) {
    if (test(candidate)) return candidate;
  }
  return std::nullopt;
}

fs::path browser_profile_dir(const Env& env, const std::optional<fs::path>& home) {
  return paths::cache_dir(env, home) / "browser-profile";
}

// Each element reaches the browser as one argument without a shell, so spaces in the profile path
// need no quoting. The separate profile keeps Chromium from handing the address to a browser that
// is already running and exiting at once.
std::vector<std::string> build_app_command(const std::string& browser, const std::string& url,
                                           const fs::path& profile_dir) {
  return {browser, "--app=" + url, "--no-first-run", "--no-default-browser-check",
          "--user-data-dir=" + profile_dir.string()};
}

pid_t spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child gets /dev/null as input, output and error, so it neither reads from the terminal nor
  // writes into it. The last argument is a creation mode, unused without O_CREAT.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A new session: the browser outlives the launching terminal and its Ctrl-C. The stop signals
  // that the program blocks are unblocked for the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which stay alive until the spawn call returns. The
  // cast only fits the C signature; the null pushed next ends the list.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // A bare name such as "open" is searched on PATH; a name with a slash is started as the path it
  // is.
  const int rc = argv[0].find('/') == std::string::npos
                     ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ)
                     : posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The spawn calls return their error number instead of setting errno. Throwing comes after both
  // destroy calls, so a failed start does not leak them.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  return pid;
}

void default_reaper(pid_t pid) {
  try {
    // The browser may outlive the app: its reaper ends when the browser does, and the next
    // thread started joins it then. Nothing waits for it.
    util::Thread reaper("lt-browser-reap", [pid](std::stop_token) {
      int status = 0;
      // Only a wait interrupted by a signal is repeated; another error, such as a process that is
      // no child, ends the loop instead of spinning.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    reaper.leave_to_end();
  } catch (const std::exception&) {
    // The browser is already running here, so a thread that cannot start is logged and not passed
    // on to the caller.
    util::log_swallowed_failure(logging::get_logger("app"), "app-mode: reaping the browser",
                                "it stays a zombie until the app ends");
  }
}

void default_tab_open(const std::string& url) {
  const logging::Logger log = logging::get_logger("app");
  try {
    std::vector<std::string> argv;
    if (current_platform() == Platform::macos) {
      argv = {"open", url};
    } else {
      const Env env = process_env();
      if (!names_a_display(env)) {
        // The log gets the address without its key, because the caller may pass one that has it.
        log.info("app-mode: no display; the page is at " + server::without_page_key(url));
        return;
      }
      const auto opener = tools::find_tool("xdg-open");
      if (!opener) {
        log.warning("app-mode: xdg-open not found; the page is at " +
                    server::without_page_key(url));
        return;
      }
      argv = {opener->string(), url};
    }
    default_reaper(spawn_detached(argv));
  } catch (const std::exception& e) {
    log.warning(std::string("app-mode: could not open a browser tab: ") + e.what());
  }
}

WindowAnswer open_window(const std::string& page_url, const WindowSeams& seams) {
  const Env env = seams.env.value_or(process_env());
  const std::string url = address_for_browser(page_url, seams.data_dir);
  const logging::Logger log = seams.log.value_or(logging::get_logger("app"));
  // The shared way out for a forced tab, a missing browser and a failed start; the reason goes
  // both to the log and into the answer.
  const auto tab = [&](const std::string& reason) {
    log.info("app-mode: opening legacy tab (" + reason + ")");
    if (seams.tab_open) {
      seams.tab_open(url);
    } else {
      default_tab_open(url);
    }
    return WindowAnswer{"tab", std::nullopt, reason};
  };

  const auto raw = env_get(env, kEnvMode);
  // Case and outer spaces do not matter: " Tab " counts as "tab". "auto" and "app" take the same
  // path below, so "app" also falls back to a tab when no browser is found.
  std::string mode = raw ? util::to_lower_ascii(util::trim(*raw)) : "auto";
  if (mode != "auto" && mode != "app" && mode != "tab") {
    log.warning(std::string("app-mode: unknown ") + kEnvMode + "=" + util::py_repr(*raw) +
                ", using auto");
    mode = "auto";
  }
  if (mode == "tab") return tab(std::string("forced by ") + kEnvMode + "=tab");

  const auto browser =
      find_chromium(seams.platform.value_or(current_platform()), env, seams.home, seams.exists);
  if (!browser) return tab("no-chromium-found");
  const fs::path profile = browser_profile_dir(env, seams.home);
  const auto argv = build_app_command(browser->string(), url, profile);
  pid_t pid = 0;
  try {
    // The profile folder comes before the start, and inside the same try: when it cannot be
    // created, no browser is started and the page opens in a tab.
    if (seams.makedirs) {
      seams.makedirs(profile);
    } else {
      util::create_private_directories(profile);
    }
    pid = seams.popen ? seams.popen(argv) : spawn_detached(argv);
  } catch (const std::exception& e) {
    return tab(std::string("spawn-failed: ") + e.what());
  }
  if (seams.reaper) {
    seams.reaper(pid);
  } else {
    default_reaper(pid);
  }
  log.info("app-mode: opened app window via " + browser->string());
  return WindowAnswer{"app", browser->string(), "app-window"};
}

}  // namespace lumatrove::launcher
