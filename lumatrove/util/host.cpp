// Platform detection, environment snapshots and the user's home directory.
#include "lumatrove/util/host.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

// Copies the process environment into a map that the lookup helpers then query, so their answers
// depend on the map passed in and not on the live process. user_home differs: it reads HOME
// straight from the process. The platform is settled by the preprocessor at build time.
extern char** environ;

namespace lumatrove {

Platform current_platform() {
#if defined(__APPLE__)
  return Platform::macos;
#elif defined(_WIN32)
  return Platform::windows;
#elif defined(__linux__)
  return Platform::linux;
#else
  return Platform::other;
#endif
}

Env process_env() {
  Env env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first '=' splits, so A=b=c gives A the value b=c; emplace keeps the first of
    // duplicate names.
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> env_get(const Env& env, std::string_view name) {
  const auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> env_nonempty(const Env& env, std::string_view name) {
  auto value = env_get(env, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool names_a_display(const Env& env) {
  return env_nonempty(env, "DISPLAY") || env_nonempty(env, "WAYLAND_DISPLAY");
}

std::filesystem::path user_home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A zero return with a null result means the user has no entry, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

}  // namespace lumatrove
