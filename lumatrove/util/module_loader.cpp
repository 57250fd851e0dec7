/*
 * Loads modules with dlopen or through their linked entry, and remembers the outcome under the
 * module's file name. load_module looks there first; on a miss it registers the module, stores
 * success or failure, and throws from a stored failure. module_present walks the same candidate
 * list but only tests for files, so it neither loads anything nor touches the stored outcomes.
 */
#include "lumatrove/util/module_loader.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/openmp_policy.h"

namespace lumatrove::util {

namespace fs = std::filesystem;

namespace {

struct Outcome {
  bool registered = false;
  std::string error;
};

// The key is the file name alone, so two ModuleInfo values naming one file share one outcome. The
// mutex is not recursive and is held while an entry runs.
struct LoadedModules {
  std::mutex mutex;
  std::map<std::string, Outcome> by_file;
};

LoadedModules& loaded_modules() {
  static LoadedModules* modules = new LoadedModules;  // never destroyed: modules stay loaded
  return *modules;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// dlerror hands out its message once and then forgets it, so this is called a single time,
// directly after the call that failed.
std::string dlerror_text() {
  const char* text = ::dlerror();
  return text ? text : "unknown dynamic-loader error";
}

// The first candidate file whose entry registers for this program's version.
Outcome open_module(const ModuleInfo& module) {
  Outcome outcome;
  const std::vector<fs::path> candidates =
      module_file_candidates(module.file_name, module.build_path);
  for (const fs::path& path : candidates) {
    if (!regular_file(path)) continue;
    // The module may bring the OpenMP runtime, which reads its wait policy once, as it loads.
    prepare_openmp_environment();
    std::string failure;
    ::dlerror();
    // RTLD_NOW makes an unresolved function fail here, with a message, rather than at its first
    // call; RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      failure = dlerror_text();
    } else if (void* entry = ::dlsym(handle, module.entry_name); !entry) {
      failure = dlerror_text();
    } else if (reinterpret_cast<ModuleEntry>(entry)(kModuleAbiVersion) == kModuleAbiVersion) {
      // Failures of earlier candidates no longer matter once one registers.
      outcome.registered = true;
      outcome.error.clear();
      return outcome;
    } else {
      failure = path.string() + ": built for another version of this program";
    }
    // A handle that loaded stays open: its libraries may have started threads.
    outcome.error += (outcome.error.empty() ? "" : "; ") + failure;
  }
  // Each failed load appends its reason, so an empty error means every candidate was skipped as
  // not being a regular file; the folders are listed instead.
  if (outcome.error.empty()) {
    std::string places;
    for (const fs::path& path : candidates) {
      places += (places.empty() ? "" : ", ") + path.parent_path().string();
    }
    outcome.error = "looked in " + (places.empty() ? std::string("no folder") : places);
  }
  return outcome;
}

Outcome register_module(const ModuleInfo& module) {
  if (!module.linked_entry) return open_module(module);
  Outcome outcome;
  outcome.registered = module.linked_entry(kModuleAbiVersion) == kModuleAbiVersion;
  if (!outcome.registered) outcome.error = "its linked code is of another version of this program";
  return outcome;
}

}  // namespace

std::vector<fs::path> module_file_candidates(const char* file_name, const char* build_path) {
  std::vector<fs::path> out;
  // Keeps the first position of a repeated path, so a failing file is not tried twice. The
  // comparison is on the path's text, not on the file it reaches.
  auto add = [&out](const fs::path& path) {
    for (const fs::path& known : out) {
      if (known == path) return;
    }
    out.push_back(path);
  };
  // The running program's own copy first: beside it (the build folder's layout), then in its
  // prefix (an installed copy); the build folder only for programs that live elsewhere (the tests).
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    add(exe.parent_path() / file_name);
#ifdef LUMATROVE_INSTALL_LIBDIR
    const fs::path libdir(LUMATROVE_INSTALL_LIBDIR);
    // Joining an absolute path would replace the prefix, so only a relative one is used:
    // /opt/x/bin/app with "lib" gives /opt/x/lib/lumatrove/ plus the file name.
    if (libdir.is_relative()) {
      add(exe.parent_path().parent_path() / libdir / "lumatrove" / file_name);
    }
#endif
  }
  if (build_path && *build_path) add(build_path);
#ifdef LUMATROVE_INSTALL_FULL_LIBDIR
  add(fs::path(LUMATROVE_INSTALL_FULL_LIBDIR) / "lumatrove" / file_name);
#endif
  return out;
}

void load_module(const ModuleInfo& module) {
  LoadedModules& modules = loaded_modules();
  std::lock_guard<std::mutex> lock(modules.mutex);
  auto found = modules.by_file.find(module.file_name);
  if (found == modules.by_file.end()) {
    // Runs under the lock, so a second thread asking for the same module waits for this outcome
    // instead of running the entry again.
    Outcome outcome = register_module(module);
    if (outcome.registered) {
      logging::get_logger("modules").debug(std::string(module.file_name) + " loaded");
    } else {
      logging::get_logger("modules").warning(std::string(module.file_name) +
                                             " cannot be loaded: " + outcome.error);
    }
    // Failures are stored too: a module file put in place afterwards is not noticed until the
    // process restarts.
    found = modules.by_file.emplace(module.file_name, std::move(outcome)).first;
  }
  if (!found->second.registered) {
    throw ModuleMissing(module.file_name, module.libraries, module.purpose, found->second.error);
  }
}

bool module_present(const ModuleInfo& module) {
  if (module.linked_entry) return true;
  try {
    for (const fs::path& path : module_file_candidates(module.file_name, module.build_path)) {
      if (regular_file(path)) return true;
    }
  } catch (const std::exception& e) {
    logging::get_logger("modules").debug(std::string("looking for ") + module.file_name +
                                         " failed, counted as absent: " + e.what());
  }
  return false;
}

}  // namespace lumatrove::util
