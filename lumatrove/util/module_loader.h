// The program's modules: shared objects holding the code over the large outside libraries
// (images, PDF, EXIF and HEIF, audio tags, archives), loaded the first time a command needs one, so
// that a command that never does starts without them.
//
// Every module has one entry function, which registers what it brings into the program's
// registries (the extractor table, the preview engines) or, for a module that brings code behind
// an interface, its implementation into the program's slot for it (ModuleSlot). A module and the
// program come from one tree and one compiler: the rows pass C++ values, and a module's code calls
// the program's own functions (the programs export their symbols). The version the entry is given
// and answers guards against another build.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lumatrove/util/errors.h"

namespace lumatrove::util {

// The version of what a module and the program exchange; raised whenever a registry's row or a
// slot's interface changes shape.
inline constexpr std::uint32_t kModuleAbiVersion = 1;

// A module's one entry: given the program's kModuleAbiVersion, it registers what it brings when
// that is its own version, and answers its own version either way. Declared in a module as
// `LUMATROVE_MODULE_ENTRY std::uint32_t <entry_name>(std::uint32_t)`.
using ModuleEntry = std::uint32_t (*)(std::uint32_t program_abi_version);
#define LUMATROVE_MODULE_ENTRY extern "C" __attribute__((visibility("default")))

// The build folder's copy of the module a file loads (its slot, or its own loader): CMake defines
// LUMATROVE_MODULE_BUILD_PATH for that one file, so this expands to its path there and to none
// anywhere else.
#ifdef LUMATROVE_MODULE_BUILD_PATH
#define LUMATROVE_MODULE_BUILD_COPY LUMATROVE_MODULE_BUILD_PATH
#else
#define LUMATROVE_MODULE_BUILD_COPY nullptr
#endif

// What the program knows of a module.
struct ModuleInfo {
  const char* file_name;     // "lumatrove-extractors.so"
  const char* entry_name;    // its ModuleEntry
  const char* libraries;     // what it brings, for the error
  const char* purpose;       // what those are needed for
  const char* build_path;    // the build tree's copy; null or empty when unknown
  ModuleEntry linked_entry;  // the entry when the module's code is linked into this program (the
                             // tests, the benchmarks): it runs without loading any file
};

// A module this installation lacks, or one from another build.
class ModuleMissing : public Error {
 public:
  ModuleMissing(const std::string& file_name, const std::string& libraries,
                const std::string& purpose, const std::string& detail)
      : Error(file_name + " is not installed; " + libraries + " " + purpose +
              (detail.empty() ? std::string() : " (" + detail + ")")),
        file_name(file_name) {}
  const char* kind() const noexcept override { return "ImportError"; }
  std::string file_name;
};

// Where a module file named `file_name` is looked for, in order: beside the executable (programs
// of the build folder), the library folder of an installation relative to the executable (an
// installed copy uses its own prefix), the build tree's copy `build_path` when it is given
// (programs that live elsewhere in the build, the tests), then the configured installation's
// library folder. Also for the modules with tables of their own (the CLIP model, the window
// toolkit). Never throws for a missing executable link.
std::vector<std::filesystem::path> module_file_candidates(const char* file_name,
                                                          const char* build_path);

// Runs the module's entry once per process: the linked entry when there is one, otherwise the
// first candidate file that loads and answers this program's version (the file is never closed).
// A failed load is remembered and logged once. Throws ModuleMissing, the same every time, when
// no candidate registers. Thread-safe; the entry must not load modules itself.
void load_module(const ModuleInfo& module);

// Whether the module's code is linked in or one of its candidate files exists, without loading
// anything. Never throws.
bool module_present(const ModuleInfo& module);

// The program's slot for a module that brings code behind an interface (a digest, a listener, a
// client) rather than rows of a registry: the module's entry registers its one implementation
// there as it loads, and callers reach the module's code through get().
template <typename Interface>
class ModuleSlot {
 public:
  explicit ModuleSlot(ModuleInfo module) : module_(module) {}
  ModuleSlot(const ModuleSlot&) = delete;
  ModuleSlot& operator=(const ModuleSlot&) = delete;

  // Called from the module's entry; the implementation lives as long as the module. Thread-safe.
  void register_implementation(const Interface& implementation) noexcept {
    implementation_.store(&implementation, std::memory_order_release);
  }

  // The registered implementation, the module loaded on the first call. Throws ModuleMissing.
  // Thread-safe.
  const Interface& get() const {
    if (const Interface* found = implementation_.load(std::memory_order_acquire)) return *found;
    load_module(module_);
    const Interface* found = implementation_.load(std::memory_order_acquire);
    if (!found) {
      throw ModuleMissing(module_.file_name, module_.libraries, module_.purpose,
                          "its entry registered nothing");
    }
    return *found;
  }

  // Whether the module's code or file is there, without loading it. Never throws.
  bool present() const { return module_present(module_); }

  const ModuleInfo& module() const { return module_; }

 private:
  ModuleInfo module_;
  std::atomic<const Interface*> implementation_{nullptr};
};

}  // namespace lumatrove::util
