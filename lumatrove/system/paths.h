// Per-user data, cache and log directories, the app config file, and Windows extended-length paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/util/host.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"

namespace lumatrove::paths {

namespace fs = std::filesystem;

inline constexpr const char* kAppDirName = "Lumatrove";
inline constexpr const char* kConfigFileName = "config.json";
inline constexpr const char* kCatalogueFileName = "Lumatrove.db";
inline constexpr int kConfigFormat = 1;
inline constexpr const char* kEnvDataDir = "LUMATROVE_DATA_DIR";
inline constexpr const char* kEnvPackaged = "LUMATROVE_PACKAGED";
// The files of a data directory.
inline constexpr const char* kDbFileName = "lumatrove.db";
inline constexpr const char* kLogDirName = "logs";
inline constexpr const char* kLogFileName = "lumatrove.log";

// True when this build is a packaged application (recorded at build time). Thread-safe.
bool is_frozen();

// Whether the installed-copy layout applies: LUMATROVE_PACKAGED (trimmed, lower case) "1"/"true"/
// "yes" → true, "0"/"false"/"no" → false, anything else or unset → `frozen`.
bool is_packaged(const Env& env = process_env(), bool frozen = is_frozen());

// The facts that pick a directory layout besides the environment; defaults describe this process.
struct Host {
  Platform platform = current_platform();
  bool frozen = is_frozen();
};

// The application-support directory (absolute); creates nothing. Never throws for a missing folder.
fs::path app_support_dir(const Env& env = process_env(), const std::optional<fs::path>& home = {},
                         const Host& host = {});
// The regenerable-cache directory (absolute); creates nothing.
fs::path cache_dir(const Env& env = process_env(), const std::optional<fs::path>& home = {},
                   const Host& host = {});
// The log directory (absolute); creates nothing.
fs::path logs_dir(const Env& env = process_env(), const std::optional<fs::path>& home = {},
                  const Host& host = {});
// app_support_dir/"Lumatrove.db": a suggestion for the first run; creates nothing.
fs::path default_catalogue_path(const Env& env = process_env(),
                                const std::optional<fs::path>& home = {}, const Host& host = {});
// app_support_dir/"config.json".
fs::path config_path(const Env& env = process_env(), const std::optional<fs::path>& home = {},
                     const Host& host = {});

// Creates the three directories with their parents; returns {"app_support", "cache", "logs"} as
// path texts. Throws std::filesystem::filesystem_error when one cannot be created.
Row ensure_user_dirs(const Env& env = process_env(), const std::optional<fs::path>& home = {},
                     const Host& host = {});

// Mode 0600 for a regular file (true); false for anything else or on failure. Never throws.
using util::restrict_to_owner;

// Restricts every file directly inside app_support_dir, then each extra path and its "-wal" and
// "-shm" companions; returns how many files were restricted. Never throws.
int harden_user_data(const std::vector<fs::path>& extra_paths = {}, const Env& env = process_env(),
                     const std::optional<fs::path>& home = {}, const Host& host = {});

// The config file's JSON object; an empty object when it is missing, unreadable, malformed or not
// an object. `path` defaults to config_path(env). Never throws.
Row load_app_config(const std::optional<fs::path>& path = {}, const Env& env = process_env());

// Writes `config` (plus "format": 1 when absent) atomically, owner-only, creating the folder;
// returns the path written. Throws ValueError when `config` is not an object and
// std::filesystem::filesystem_error when the folder or file cannot be written.
fs::path save_app_config(const Row& config, const std::optional<fs::path>& path = {},
                         const Env& env = process_env());

// The "catalogue_path" member when it is non-empty text naming an absolute path, else nothing.
// Without a mapping the config file is loaded. Never throws.
std::optional<std::string> configured_catalogue(const std::optional<Row>& config = {},
                                                const Env& env = process_env());

// Records the chosen catalog (made absolute) with "first_run_completed": true, keeping every other
// member; returns the saved mapping. Throws what save_app_config throws.
Row record_catalogue_choice(const fs::path& catalogue,
                            const std::optional<fs::path>& config_file = {},
                            const Env& env = process_env());

// "\\?\" form of a Windows path ("\\?\UNC\" for a network path); unchanged when already extended.
std::string as_extended_path(std::string_view path);
// The normal form of an extended-length path; any other path unchanged.
std::string strip_extended_prefix(std::string_view path);

// The folder of the running executable (absolute); the current folder when the system does not say.
// Never throws.
fs::path executable_dir();

// The read-only folder that holds the application's package folder: `exe_dir` (default:
// executable_dir()) in a packaged build; in an installed copy (`exe_dir` is <prefix>/bin and
// <prefix>/share/lumatrove holds the page) <prefix>/share; in a development copy the nearest of
// `exe_dir` and its ancestors that holds a "lumatrove" folder (the checkout a build folder sits
// in), else `exe_dir`. Never throws.
fs::path bundle_resource_dir(bool frozen = is_frozen(),
                             const std::optional<fs::path>& exe_dir = {});
// <prefix>/share when `exe_dir` is <prefix>/bin of an installed copy (its page is present), else
// nothing. Never throws.
std::optional<fs::path> installed_resource_dir(const fs::path& exe_dir);

// data_dir/"lumatrove.db" and data_dir/"logs"/"lumatrove.log"; no data_dir means
// logging::default_data_dir(). Never throw.
fs::path db_path_for(const std::optional<fs::path>& data_dir = std::nullopt);
fs::path log_path_for(const std::optional<fs::path>& data_dir = std::nullopt);

// The set-up's list of system packages, the one pinned dependency list: scripts/packages.txt in
// the folder that holds the package (bundle_resource_dir()). Never throws.
fs::path pinned_dependency_list();

// The page the server serves: in a packaged build lumatrove/ui/index.html beside the executable,
// in an installed copy share/lumatrove/ui/index.html; in a development copy the one the build put
// together, ui/index.html in `exe_dir` or the nearest folder above it up to the checkout (when
// there is none yet, the path in `exe_dir`, which names what is missing). Never throws.
fs::path default_page_file(bool frozen = is_frozen(), const std::optional<fs::path>& exe_dir = {});

}  // namespace lumatrove::paths
