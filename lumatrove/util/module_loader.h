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

}  // namespace lumatrove::util
