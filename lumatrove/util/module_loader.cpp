#include "lumatrove/util/module_loader.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/openmp_policy.h"

namespace lumatrove::util {

namespace fs = std::filesystem;

namespace {

struct Outcome {
  const void* table = nullptr;
  std::string error;
};

struct LoadedModules {
  std::mutex mutex;
  std::map<std::string, Outcome> by_file;
};

LoadedModules& loaded_modules() {
  static LoadedModules* modules = new LoadedModules;  // never destroyed: modules stay loaded
  return *modules;
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string dlerror_text() {
  const char* text = ::dlerror();
  return text ? text : "unknown dynamic-loader error";
}

Outcome open_module(const ModuleSpec& spec) {
  Outcome outcome;
  const std::vector<fs::path> candidates = module_candidates(spec);
  for (const fs::path& path : candidates) {
    if (!regular_file(path)) continue;
    // The module may bring the OpenMP runtime, which reads its wait policy once, as it loads.
    prepare_openmp_environment();
    std::string failure;
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      failure = dlerror_text();
    } else if (void* entry = ::dlsym(handle, spec.entry_name); !entry) {
      failure = dlerror_text();
    } else {
      using Entry = const ModuleStamp* (*)();
      const ModuleStamp* stamp = reinterpret_cast<Entry>(entry)();
      if (stamp && stamp->abi_version == spec.stamp.abi_version &&
          stamp->table_size == spec.stamp.table_size) {
        outcome.table = stamp;
        outcome.error.clear();
        return outcome;
      }
      failure = path.string() + ": built for another version of this program";
    }
    // A handle that loaded stays open: its libraries may have started threads.
    outcome.error += (outcome.error.empty() ? "" : "; ") + failure;
  }
  if (outcome.error.empty()) {
    std::string places;
    for (const fs::path& path : candidates) {
      places += (places.empty() ? "" : ", ") + path.parent_path().string();
    }
    outcome.error = "looked in " + (places.empty() ? std::string("no folder") : places);
  }
  return outcome;
}

}  // namespace

std::vector<fs::path> module_file_candidates(const char* file_name, const char* build_path) {
  std::vector<fs::path> out;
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

std::vector<fs::path> module_candidates(const ModuleSpec& spec) {
  return module_file_candidates(spec.file_name, spec.build_path);
}

bool module_file_present(const ModuleSpec& spec) {
  try {
    for (const fs::path& path : module_candidates(spec)) {
      if (regular_file(path)) return true;
    }
  } catch (const std::exception& e) {
    logging::get_logger("modules").debug(std::string("looking for ") + spec.file_name +
                                         " failed, counted as absent: " + e.what());
  }
  return false;
}

const void* load_module(const ModuleSpec& spec) {
  LoadedModules& modules = loaded_modules();
  std::lock_guard<std::mutex> lock(modules.mutex);
  auto found = modules.by_file.find(spec.file_name);
  if (found == modules.by_file.end()) {
    Outcome outcome = open_module(spec);
    if (outcome.table) {
      logging::get_logger("modules").debug(std::string(spec.file_name) + " loaded");
    } else {
      logging::get_logger("modules").warning(std::string(spec.file_name) +
                                             " cannot be loaded: " + outcome.error);
    }
    found = modules.by_file.emplace(spec.file_name, std::move(outcome)).first;
  }
  if (!found->second.table) {
    throw ModuleMissing(spec.file_name, spec.libraries, spec.purpose, found->second.error);
  }
  return found->second.table;
}

}  // namespace lumatrove::util
