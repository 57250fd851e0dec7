// The Windows layer of the window shell: the WebView2 runtime check, one running copy per
// user-data folder through a named mutex and event, the taskbar identity, the Quit/Cancel question
// and the error alert. The rules below are portable; the layer itself exists only on Windows.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace lumatrove::launcher {

struct ShellLayer;

inline constexpr const char* kAppUserModelId = "Zentovar.Lumatrove";
inline constexpr const char* kWebview2RuntimeKey = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::array<int, 4> kMinRuntimeVersion = {86, 0, 622, 0};

// True when `pv`, blanks around it removed, is four dot-separated integers, not all zero, and at
// least 86.0.622.0 part by part.
bool runtime_version_usable(const std::string& pv);

// Where the registered runtime's version is read, in order: (hive, key) with hive "HKLM"/"HKCU".
std::array<std::pair<std::string, std::string>, 2> webview2_registry_keys();

// The runtime counts as present when the fixed runtime folder is set and names an existing folder
// (nothing else is then consulted), or when a registered version is usable. `read_pv` reads the
// "pv" value at (hive, key), nothing on any error.
bool runtime_available_with(const std::optional<std::string>& fixed_runtime_path,
                            const std::function<bool(const std::string& path)>& is_directory,
                            const std::function<std::optional<std::string>(
                                const std::string& hive, const std::string& key)>& read_pv);

// The data folder written the Windows way: separators as "\", "." and ".." parts resolved, letter
// case folded.
std::string normalise_windows_path(const std::string& path);

struct InstanceNames {
  std::string mutex;  // "Local\Lumatrove-shell-" + 24 hex digits
  std::string event;  // the mutex's name + "-activate"
};
// The kernel object names for one user-data folder.
InstanceNames instance_names(const std::string& key);

#if defined(_WIN32)
// The layer of this process (built once).
ShellLayer make_windows_layer();
#endif

}  // namespace lumatrove::launcher
