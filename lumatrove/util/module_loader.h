// The program's modules: shared objects holding the code over the large outside libraries
// (images, PDF, EXIF and HEIF, audio tags, archives), loaded the first time a command needs one, so
// that a command that never does starts without them.
//
// A module and the program come from one tree and one compiler: a module's table passes C++
// values, and its code calls the program's own functions (the programs export their symbols).
// The table's first members, its version and size, guard against a module from another build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lumatrove/util/errors.h"

namespace lumatrove::util {

// The first members of every module's table.
struct ModuleStamp {
  std::uint32_t abi_version;
  std::uint32_t table_size;
};

// The version of the rows that a registering module and the program exchange; raised whenever a
// registry's row changes shape.
inline constexpr std::uint32_t MODULE_ABI_VERSION = 1;

// A registering module's one entry: given the program's MODULE_ABI_VERSION, it registers its rows
// into the program's registries when that is its own version, and answers its own version either
// way. Declared in a module as `LUMATROVE_MODULE_ENTRY std::uint32_t <entry_name>(std::uint32_t)`.
using ModuleEntry = std::uint32_t (*)(std::uint32_t program_abi_version);
#define LUMATROVE_MODULE_ENTRY extern "C" __attribute__((visibility("default")))

// What the program knows of a module that registers rows (extractors, preview engines, providers)
// rather than handing out a table.
struct RegisteringModule {
  const char* file_name;    // "lumatrove-extractors.so"
  const char* entry_name;   // its ModuleEntry
  const char* libraries;    // what it brings, for the error
  const char* purpose;      // what those are needed for
  const char* build_path;   // the build tree's copy; null or empty when unknown
  ModuleEntry linked_entry; // the entry when the module's code is linked into this program (the
                            // tests, the benchmarks): it runs without loading any file
};

// What the program knows of one module.
struct ModuleSpec {
  const char* file_name;   // "lumatrove-imaging.so"
  const char* entry_name;  // the one extern "C" function it is looked up by
  const char* libraries;   // what it brings, for the error ("libvips and exiv2")
  const char* purpose;     // what those are needed for ("read images")
  const char* build_path;  // the build tree's copy; null or empty when unknown
  ModuleStamp stamp;       // the table this program expects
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

// Where the module is looked for, in order: beside the executable (programs of the build folder),
// the library folder of an installation relative to the executable (an installed copy uses its
// own prefix), the build tree's copy (programs that live elsewhere in the build, the tests), then
// the configured installation's library folder.
std::vector<std::filesystem::path> module_candidates(const ModuleSpec& spec);
// The same places for any module file named `file_name` (the build tree's copy `build_path` when
// it is given): also for the modules with tables of their own (the CLIP model, the window
// toolkit). Never throws for a missing executable link.
std::vector<std::filesystem::path> module_file_candidates(const char* file_name,
                                                          const char* build_path);

// Whether one of the candidates exists, without loading anything. Never throws.
bool module_file_present(const ModuleSpec& spec);

// The module's table, loaded on the first call and kept for the life of the process (the file is
// never closed); sets the OpenMP wait policy before the first load. A failed load is remembered
// and logged once. Throws ModuleMissing when no candidate loads with a matching table.
// Thread-safe.
const void* load_module(const ModuleSpec& spec);

// Runs the module's entry once per process: the linked entry when there is one, otherwise the
// first candidate file that loads and answers this program's version (the file is never closed).
// A failed load is remembered and logged once. Throws ModuleMissing, the same every time, when
// no candidate registers. Thread-safe; the entry must not load modules itself.
void load_registering_module(const RegisteringModule& module);

// Whether the module's code is linked in or one of its candidate files exists, without loading
// anything. Never throws.
bool module_present(const RegisteringModule& module);

}  // namespace lumatrove::util
