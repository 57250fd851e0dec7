#include "lumatrove/util/module_loader.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>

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

// Tries each candidate of `file_name` in turn; `accept` is given the loaded entry and answers
// nothing when the module is this build's, else why not.
template <typename Accept>
Outcome open_candidates(const std::vector<fs::path>& candidates, const char* entry_name,
                        Accept&& accept) {
  Outcome outcome;
  for (const fs::path& path : candidates) {
    if (!regular_file(path)) continue;
    // The module may bring the OpenMP runtime, which reads its wait policy once, as it loads.
    prepare_openmp_environment();
    std::string failure;
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      failure = dlerror_text();
    } else if (void* entry = ::dlsym(handle, entry_name); !entry) {
      failure = dlerror_text();
    } else if (std::optional<const void*> table = accept(entry)) {
      outcome.table = *table;
      outcome.error.clear();
      return outcome;
    } else {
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

Outcome open_module(const ModuleSpec& spec) {
  return open_candidates(module_candidates(spec), spec.entry_name,
                         [&spec](void* entry) -> std::optional<const void*> {
                           using Entry = const ModuleStamp* (*)();
                           const ModuleStamp* stamp = reinterpret_cast<Entry>(entry)();
                           if (stamp && stamp->abi_version == spec.stamp.abi_version &&
                               stamp->table_size == spec.stamp.table_size) {
                             return stamp;
                           }
                           return std::nullopt;
                         });
}

// A registering module's outcome carries no table: any non-null marks it registered.
const void* const kRegistered = &kRegistered;

Outcome register_module(const RegisteringModule& module) {
  if (module.linked_entry) {
    Outcome outcome;
    if (module.linked_entry(MODULE_ABI_VERSION) == MODULE_ABI_VERSION) {
      outcome.table = kRegistered;
    } else {
      outcome.error = "its linked code is of another version of this program";
    }
    return outcome;
  }
  return open_candidates(module_file_candidates(module.file_name, module.build_path),
                         module.entry_name, [](void* entry) -> std::optional<const void*> {
                           const std::uint32_t version =
                               reinterpret_cast<ModuleEntry>(entry)(MODULE_ABI_VERSION);
                           if (version != MODULE_ABI_VERSION) return std::nullopt;
                           return kRegistered;
                         });
}

template <typename Open>
const Outcome& outcome_of(const char* file_name, Open&& open) {
  LoadedModules& modules = loaded_modules();
  std::lock_guard<std::mutex> lock(modules.mutex);
  auto found = modules.by_file.find(file_name);
  if (found == modules.by_file.end()) {
    Outcome outcome = open();
    if (outcome.table) {
      logging::get_logger("modules").debug(std::string(file_name) + " loaded");
    } else {
      logging::get_logger("modules").warning(std::string(file_name) +
                                             " cannot be loaded: " + outcome.error);
    }
    found = modules.by_file.emplace(file_name, std::move(outcome)).first;
  }
  return found->second;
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
  const Outcome& outcome = outcome_of(spec.file_name, [&spec] { return open_module(spec); });
  if (!outcome.table) {
    throw ModuleMissing(spec.file_name, spec.libraries, spec.purpose, outcome.error);
  }
  return outcome.table;
}

void load_registering_module(const RegisteringModule& module) {
  const Outcome& outcome =
      outcome_of(module.file_name, [&module] { return register_module(module); });
  if (!outcome.table) {
    throw ModuleMissing(module.file_name, module.libraries, module.purpose, outcome.error);
  }
}

bool module_present(const RegisteringModule& module) {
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
