/*
 * Describes the extractors module to the loader and hands out its function table; loading and the
 * check for presence share one spec, so both concern the same file.
 */
#include "lumatrove/extractors/module.h"

namespace lumatrove::extractors {

const util::ModuleSpec& extractors_module_spec() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static const util::ModuleSpec spec{"lumatrove-extractors.so",
                                     EXTRACTORS_MODULE_ENTRY_NAME,
                                     "TagLib, libarchive, libzip, poppler, gumbo and libvips",
                                     "are needed to read photos, audio, archives and documents",
                                     kBuildPath,
                                     extractors_module_stamp()};
  return spec;
}

const ExtractorsModuleApi& extractors_module() {
  // The cast relies on program and module agreeing on the table's layout, which the ABI version
  // and table size in the stamp describe.
  return *static_cast<const ExtractorsModuleApi*>(util::load_module(extractors_module_spec()));
}

bool extractors_module_present() {
  return util::module_file_present(extractors_module_spec());
}

}  // namespace lumatrove::extractors
