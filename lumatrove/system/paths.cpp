// Directory layouts per system and copy kind, the app config file, and extended-length path texts.
#include "lumatrove/system/paths.h"

#include <unistd.h>

#include <system_error>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/fs.h"

#ifndef LUMATROVE_FROZEN
// Works out where user data, cache, logs, config and bundled resources live, and reads and writes
// the config file. The user folder functions all go through resolve, which tries the data
// directory override first, then the development layout, then the platform's own layout. The
// config functions build on config_path, and record_catalogue_choice loads, changes and saves
// through its two siblings. The resource functions start at the executable's folder and look
// upward from there. No resolved path is kept between calls.
#define LUMATROVE_FROZEN 0
#endif

namespace lumatrove::paths {

namespace {

const logging::Logger& logger() {
  static const logging::Logger log = logging::named_logger("lumatrove.paths");
  return log;
}

// Absolute and lexically normal, without a trailing separator, so joined names stay clean.
fs::path absolute_clean(const fs::path& p) {
  // The error_code form keeps a failed lookup of the current folder from throwing; the path is
  // then normalised as given and may stay relative.
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  // "/data/photos/" normalises to a path with an empty last name, so parent_path only drops the
  // slash and gives "/data/photos". The has_relative_path test leaves a bare root such as "/"
  // alone.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

std::optional<fs::path> data_dir_override(const Env& env) {
  if (auto v = env_nonempty(env, kEnvDataDir)) return absolute_clean(*v);
  return std::nullopt;
}

fs::path home_or_default(const std::optional<fs::path>& home) {
  return home ? *home : user_home();
}

// The Windows local (not roaming) profile: machine-specific data such as the catalog belongs there.
fs::path windows_local_app_data(const Env& env, const fs::path& home) {
  if (auto v = env_nonempty(env, "LOCALAPPDATA")) return *v;
  return home / "AppData" / "Local";
}

fs::path xdg_home(const Env& env, const char* var, const fs::path& fallback) {
  if (auto v = env_nonempty(env, var)) return *v;
  return fallback;
}

enum class Kind { app_support, cache, logs };

fs::path resolve(Kind kind, const Env& env, const std::optional<fs::path>& home_opt,
                 const Host& host) {
  // The override beats the packaged setting, the platform and the home folder. With "/srv/lt" the
  // support folder is "/srv/lt" itself and the cache is "/srv/lt/cache".
  if (auto base = data_dir_override(env)) {
    switch (kind) {
      case Kind::app_support:
        return *base;
      case Kind::cache:
        return *base / "cache";
      case Kind::logs:
        return *base / "logs";
    }
  }
  const fs::path home = home_or_default(home_opt);
  fs::path out;
  // Unpackaged runs use one folder under home on every platform, which keeps their config and data
  // apart from those of a packaged copy on the same account.
  if (!is_packaged(env, host.frozen)) {
    const fs::path dev = home / ".lumatrove";
    out = kind == Kind::app_support ? dev : dev / (kind == Kind::cache ? "cache" : "logs");
  } else if (host.platform == Platform::macos) {
    const fs::path lib = home / "Library";
    switch (kind) {
      case Kind::app_support:
        out = lib / "Application Support" / kAppDirName;
        break;
      case Kind::cache:
        out = lib / "Caches" / kAppDirName;
        break;
      case Kind::logs:
        out = lib / "Logs" / kAppDirName;
        break;
    }
  } else if (host.platform == Platform::windows) {
    const fs::path base = windows_local_app_data(env, home) / kAppDirName;
    out = kind == Kind::app_support ? base : base / (kind == Kind::cache ? "cache" : "logs");
  } else {
    // Every platform other than macOS and Windows lands here. Unlike data and cache, logs get a
    // further "logs" level below the app folder, by default ".local/state/Lumatrove/logs" under
    // home.
    switch (kind) {
      case Kind::app_support:
        out = xdg_home(env, "XDG_DATA_HOME", home / ".local" / "share") / kAppDirName;
        break;
      case Kind::cache:
        out = xdg_home(env, "XDG_CACHE_HOME", home / ".cache") / kAppDirName;
        break;
      case Kind::logs:
        out = xdg_home(env, "XDG_STATE_HOME", home / ".local" / "state") / kAppDirName / "logs";
        break;
    }
  }
  return out;
}

}  // namespace

bool is_frozen() {
  return LUMATROVE_FROZEN != 0;
}

bool is_packaged(const Env& env, bool frozen) {
  if (auto v = env_get(env, kEnvPackaged)) {
    const std::string s = util::to_lower_ascii(util::trim(*v));
    if (s == "1" || s == "true" || s == "yes") return true;
    if (s == "0" || s == "false" || s == "no") return false;
  }
  return frozen;
}

fs::path app_support_dir(const Env& env, const std::optional<fs::path>& home, const Host& host) {
  return resolve(Kind::app_support, env, home, host);
}

fs::path cache_dir(const Env& env, const std::optional<fs::path>& home, const Host& host) {
  return resolve(Kind::cache, env, home, host);
}

fs::path logs_dir(const Env& env, const std::optional<fs::path>& home, const Host& host) {
  return resolve(Kind::logs, env, home, host);
}

fs::path default_catalogue_path(const Env& env, const std::optional<fs::path>& home,
                                const Host& host) {
  return app_support_dir(env, home, host) / kCatalogueFileName;
}

fs::path config_path(const Env& env, const std::optional<fs::path>& home, const Host& host) {
  return app_support_dir(env, home, host) / kConfigFileName;
}

Row ensure_user_dirs(const Env& env, const std::optional<fs::path>& home, const Host& host) {
  Row out = Row::object();
  // All three paths are resolved before the first folder is created. If creating a later one
  // throws, the earlier ones stay on disk.
  const std::pair<const char*, fs::path> dirs[] = {
      {"app_support", app_support_dir(env, home, host)},
      {"cache", cache_dir(env, home, host)},
      {"logs", logs_dir(env, home, host)},
  };
  for (const auto& [key, dir] : dirs) {
    util::create_private_directories(dir);  // throws filesystem_error; an existing folder is fine
    out[key] = dir.string();
  }
  return out;
}

int harden_user_data(const std::vector<fs::path>& extra_paths, const Env& env,
                     const std::optional<fs::path>& home, const Host& host) {
  int changed = 0;
  try {
    // Passing ec to both the constructor and increment makes a listing error end the loop quietly.
    // The throwing forms would jump to the catch below and skip extra_paths as well.
    std::error_code ec;
    // restrict_to_owner answers false for subfolders, so they are skipped; an unlistable folder
    // simply contributes nothing.
    for (fs::directory_iterator it(app_support_dir(env, home, host), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (restrict_to_owner(it->path())) ++changed;
    }
    for (const auto& p : extra_paths) {
      // The empty suffix stands for the file itself. SQLite keeps recent writes in the "-wal"
      // file, so restricting the database alone would leave part of its content readable. A
      // companion that does not exist adds nothing to the count.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        if (restrict_to_owner(fs::path(p.string() + suffix))) ++changed;
      }
    }
  } catch (...) {
    // Hardening is best effort: a failure leaves the remaining files as they were.
    util::log_swallowed_failure(logger(), "harden_user_data");
  }
  return changed;
}

Row load_app_config(const std::optional<fs::path>& path, const Env& env) {
  try {
    // The default path is built with the default home and host, so a caller working with another
    // home must pass the path itself.
    const auto text = util::read_file(path ? *path : config_path(env));
    // Absent text returns without a log entry, while a parse error is logged by the catch. Valid
    // JSON of another type, such as [1], reaches the last return unlogged.
    if (!text) return Row::object();
    Row parsed = util::parse_json(*text);
    if (parsed.is_object()) return parsed;
  } catch (...) {
    // A broken config only means the first-run flow runs again.
    util::log_swallowed_failure(logger(), "load_app_config");
  }
  return Row::object();
}

fs::path save_app_config(const Row& config, const std::optional<fs::path>& path, const Env& env) {
  // Checked before anything is created, so a wrong argument leaves the disk untouched.
  if (!config.is_object()) throw ValueError("app config must be a JSON object");
  // Works on a copy, so the caller's object does not gain the "format" member. A "format" that is
  // already there is kept, whatever its value.
  Row data = config;
  if (!data.contains("format")) data["format"] = kConfigFormat;
  const fs::path target = path ? *path : config_path(env);
  // A bare file name has no parent to create; it is written relative to the current folder.
  if (target.has_parent_path()) util::create_private_directories(target.parent_path());
  util::DumpOptions opts;
  opts.indent = 2;
  // Sorted keys give the same text for the same members, whatever order they were set in.
  opts.sort_keys = true;
  opts.ensure_ascii = true;
  util::AtomicWriteOptions wopts;
  wopts.temp_prefix = ".config-";
  wopts.temp_suffix = ".tmp";
  wopts.owner_only = true;
  util::atomic_write_file(target, util::dumps(data, opts), wopts);
  return target;
}

std::optional<std::string> configured_catalogue(const std::optional<Row>& config, const Env& env) {
  // The file is read only when no mapping is passed in.
  const Row data = config ? *config : load_app_config(std::nullopt, env);
  // A mapping passed in can be any JSON value, so its type is settled before members are looked
  // up.
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find("catalogue_path");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  const std::string value = it->get<std::string>();
  // A relative path is refused because it would point to different files depending on the current
  // folder of the process.
  if (value.empty() || !fs::path(value).is_absolute()) return std::nullopt;
  return value;
}

Row record_catalogue_choice(const fs::path& catalogue, const std::optional<fs::path>& config_file,
                            const Env& env) {
  // Resolved once, so the load and the save below use the same file.
  const fs::path target = config_file ? *config_file : config_path(env);
  // Loading does not throw: with no config yet, this starts from an empty object and the save
  // creates the file.
  Row data = load_app_config(target, env);
  // Made absolute because configured_catalogue ignores a relative value when it is read back.
  data["catalogue_path"] = absolute_clean(catalogue).string();
  data["first_run_completed"] = true;
  save_app_config(data, target, env);
  return data;
}

std::string as_extended_path(std::string_view path) {
  // Must come before the network test, since an extended path also starts with two backslashes and
  // would wrongly gain the UNC prefix.
  if (path.starts_with(R"(\\?\)")) return std::string(path);
  // substr(2) drops the two leading backslashes: \\srv\pics becomes \\?\UNC\srv\pics.
  if (path.starts_with(R"(\\)")) return std::string(R"(\\?\UNC\)") + std::string(path.substr(2));
  return std::string(R"(\\?\)") + std::string(path);
}

std::string strip_extended_prefix(std::string_view path) {
  // The longer prefix, 8 characters, is tested first. With the 4-character test first,
  // \\?\UNC\srv\pics would come out as UNC\srv\pics instead of \\srv\pics.
  if (path.starts_with(R"(\\?\UNC\)")) return std::string(R"(\\)") + std::string(path.substr(8));
  if (path.starts_with(R"(\\?\)")) return std::string(path.substr(4));
  return std::string(path);
}

fs::path executable_dir() {
  std::error_code ec;
  // On Linux this link names the running program's real file, so a start through a symlink still
  // yields the folder the program is in. Where the link cannot be read, the current folder is
  // used.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path();
  return absolute_clean(".");
}

std::optional<fs::path> installed_resource_dir(const fs::path& exe_dir) {
#if defined(LUMATROVE_INSTALL_BINDIR) && defined(LUMATROVE_INSTALL_DATADIR)
  // An installed copy: the program in <prefix>/<bindir>, the package in <prefix>/<datadir>/lumatrove.
  const fs::path bindir = fs::path(LUMATROVE_INSTALL_BINDIR).lexically_normal();
  const fs::path datadir(LUMATROVE_INSTALL_DATADIR);
  // Both settings must be relative to the prefix: joining an absolute datadir would discard the
  // prefix altogether.
  if (bindir.is_absolute() || datadir.is_absolute()) return std::nullopt;
  fs::path prefix = exe_dir;
  std::vector<fs::path> parts(bindir.begin(), bindir.end());
  // Strips bindir from the end of exe_dir, last component first. With bindir "bin",
  // "/usr/local/bin" leaves the prefix "/usr/local"; the first name that differs means this is not
  // an installed copy.
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    // A trailing slash in bindir produces an empty last component, which must not be compared with
    // a folder name.
    if (part->empty()) continue;
    if (prefix.filename() != *part) return std::nullopt;
    prefix = prefix.parent_path();
  }
  const fs::path resources = prefix / datadir;
  std::error_code ec;
  // A matching folder name is not enough, as a build folder may also be called "bin"; the page's
  // folder must exist too.
  if (fs::is_directory(resources / "lumatrove" / "ui", ec)) return resources;
#else
  (void)exe_dir;
#endif
  return std::nullopt;
}

fs::path bundle_resource_dir(bool frozen, const std::optional<fs::path>& exe_dir) {
  const fs::path start = exe_dir ? absolute_clean(*exe_dir) : executable_dir();
  // A packaged build has no extraction folder: its resources sit beside the executable.
  if (frozen) return start;
  // An installed copy reads its own prefix, never a checkout that happens to hold it.
  if (auto installed = installed_resource_dir(start)) return *installed;
  std::error_code ec;
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / "lumatrove", ec)) return dir;
    // The parent of "/" is "/" itself, so without this stop the climb would never end.
    if (dir == dir.parent_path()) break;
  }
  return start;
}

fs::path db_path_for(const std::optional<fs::path>& data_dir) {
  // value_or evaluates its argument first, so default_data_dir() is called even when data_dir is
  // given.
  return data_dir.value_or(logging::default_data_dir()) / kDbFileName;
}

fs::path log_path_for(const std::optional<fs::path>& data_dir) {
  return data_dir.value_or(logging::default_data_dir()) / kLogDirName / kLogFileName;
}

fs::path pinned_dependency_list() {
  return bundle_resource_dir() / "scripts" / "packages.txt";
}

fs::path default_page_file(bool frozen, const std::optional<fs::path>& exe_dir) {
  const fs::path start = exe_dir ? absolute_clean(*exe_dir) : executable_dir();
  const fs::path resources = bundle_resource_dir(frozen, start);
  // bundle_resource_dir returns a plain path whichever layout it found, so the installed check is
  // repeated here to tell an installed copy from a development one.
  if (frozen || installed_resource_dir(start)) return resources / "lumatrove" / "ui" / "index.html";
  // A development copy: the page its build put together, beside the programs (or above a
  // program in a folder of the build, such as the tests').
  std::error_code ec;
  // From "/src/build/tests" the climb finds "/src/build/ui/index.html" at the second step. The
  // resources folder is itself tested before the loop stops there, so nothing above the checkout
  // is picked up.
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / "ui" / "index.html", ec)) return dir / "ui" / "index.html";
    if (dir == resources || dir == dir.parent_path()) break;
  }
  return start / "ui" / "index.html";
}

}  // namespace lumatrove::paths
