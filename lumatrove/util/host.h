// The running operating system and environment snapshots, injectable so every platform's rules run
// anywhere.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumatrove {

// An environment as a plain mapping of variable names to values.
using Env = std::map<std::string, std::string>;

enum class Platform { macos, windows, linux, other };

// The operating system this program was built for. Thread-safe.
Platform current_platform();

// A copy of the process environment. Not safe against a concurrent setenv.
Env process_env();

// The variable's value, or nothing when it is unset.
std::optional<std::string> env_get(const Env& env, std::string_view name);

// The variable's value when it is set and not empty, otherwise nothing.
std::optional<std::string> env_nonempty(const Env& env, std::string_view name);

// Whether the environment names a display to open a window on (DISPLAY or WAYLAND_DISPLAY).
bool names_a_display(const Env& env);

// The user's home directory: HOME of the process environment, else the password database's entry,
// else the current directory. Never throws.
std::filesystem::path user_home();

}  // namespace lumatrove
