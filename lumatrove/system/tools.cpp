// Executable lookup on a search path (POSIX rules or Windows PATHEXT rules) and the fallback
// folders.
#include "lumatrove/system/tools.h"

#include <unistd.h>

#include <system_error>

#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::tools {

namespace {

// Looks for an executable folder by folder and takes the first hit. find_tool splits the search
// path and gives it to search_dirs; only when that finds nothing does it build a second list, from
// the caller's folders or from well_known_tool_dirs, and search again. The platform is an
// argument, so the separator, the candidate names and the built-in folders follow it rather than
// the system the code runs on. A failure inside find_tool is logged and reads as not found.
const logging::Logger& logger() {
  static const logging::Logger log = logging::named_logger("lumatrove.tools");
  return log;
}

std::vector<std::string> split_nonempty(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (auto& part : util::split(text, sep)) {
    if (!part.empty()) out.push_back(std::move(part));
  }
  return out;
}

// fs::status follows symbolic links, so a link to a program counts and a dangling link does not.
// Folders must be ruled out before the access check, because on a folder the execute bit means
// permission to enter it.
bool is_posix_executable(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  return util::to_lower_ascii(text).ends_with(util::to_lower_ascii(suffix));
}

std::optional<fs::path> search_dirs(std::string_view name, const std::vector<std::string>& dirs,
                                    Platform platform, const Env& env) {
  if (platform != Platform::windows) {
    for (const auto& dir : dirs) {
      const fs::path candidate = fs::path(dir) / std::string(name);
      if (is_posix_executable(candidate)) return candidate;
    }
    return std::nullopt;
  }
  const std::string pathext = env_get(env, "PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  const auto exts = split_nonempty(pathext, ';');
  std::vector<std::string> names;
  bool has_ext = false;
  for (const auto& ext : exts) has_ext = has_ext || ends_with_nocase(name, ext);
  // With the default list, "ffmpeg" becomes ffmpeg.COM, ffmpeg.EXE, ffmpeg.BAT and ffmpeg.CMD,
  // while "ffmpeg.exe" is tried as given. "tool.v2" ends in no listed extension and still gets
  // them appended. A PATHEXT of only ";" leaves no candidate for a bare name, so nothing is found.
  if (has_ext) {
    names.emplace_back(name);
  } else {
    for (const auto& ext : exts) names.push_back(std::string(name) + ext);
  }
  // Folder order outranks extension order: x.CMD in the first folder wins over x.EXE in the
  // second.
  for (const auto& dir : dirs) {
    for (const auto& candidate_name : names) {
      const fs::path candidate = fs::path(dir) / candidate_name;
      if (is_existing_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> well_known_tool_dirs(Platform platform, const std::optional<fs::path>& home,
                                           const Env& env) {
  if (platform == Platform::windows) {
    const auto local = env_nonempty(env, "LOCALAPPDATA");
    const fs::path program_files =
        env_nonempty(env, "ProgramFiles").value_or(R"(C:\Program Files)");
    std::vector<fs::path> dirs;
    // Without LOCALAPPDATA both per-user folders are left out and three entries remain.
    if (local) dirs.push_back(fs::path(*local) / "Microsoft" / "WinGet" / "Links");
    dirs.emplace_back(R"(C:\ProgramData\chocolatey\bin)");
    dirs.emplace_back(R"(C:\ffmpeg\bin)");
    dirs.push_back(program_files / "Tesseract-OCR");
    if (local) dirs.push_back(fs::path(*local) / "Programs" / "Tesseract-OCR");
    return dirs;
  }
  const fs::path h = home ? *home : user_home();
  if (platform == Platform::macos) {
    return {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", h / ".local" / "bin"};
  }
  return {"/usr/local/bin", "/snap/bin", h / ".local" / "bin"};
}

std::optional<fs::path> find_tool(std::string_view name,
                                  const std::optional<std::string>& search_path,
                                  const std::optional<std::vector<fs::path>>& extra_dirs,
                                  Platform platform, const Env& env) {
  try {
    if (name.empty()) return std::nullopt;
    // A colon cannot separate Windows entries, since it follows the drive letter in each absolute
    // path.
    const char sep = platform == Platform::windows ? ';' : ':';
    // Empty entries are skipped everywhere: an empty entry would otherwise mean the current folder.
    const std::string path_text = search_path ? *search_path : env_get(env, "PATH").value_or("");
    if (auto hit = search_dirs(name, split_nonempty(path_text, sep), platform, env)) return hit;
    // An extra_dirs that is given but empty switches the fallback off; only an absent one selects
    // the built-in folders.
    std::vector<std::string> extra;
    for (const auto& dir : extra_dirs ? *extra_dirs : well_known_tool_dirs(platform, {}, env)) {
      if (!dir.empty()) extra.push_back(dir.string());
    }
    return search_dirs(name, extra, platform, env);
  } catch (...) {
    util::log_swallowed_failure(logger(), "find_tool");
    return std::nullopt;
  }
}

ProcessStartFlags no_window_kwargs(Platform platform) {
  ProcessStartFlags flags;
  if (platform == Platform::windows) flags.creation_flags = kCreateNoWindow;
  return flags;
}

}  // namespace lumatrove::tools
