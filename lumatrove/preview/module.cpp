/*
 * Describes the preview library to the module loader and hands out its function table, with one
 * shared spec behind both loading and the presence check.
 */
#include "lumatrove/preview/module.h"

namespace lumatrove::preview {

const util::ModuleSpec& preview_module_spec() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const util::ModuleSpec spec{"lumatrove-preview.so",
                                     PREVIEW_MODULE_ENTRY_NAME,
                                     "libvips and poppler",
                                     "are needed to make previews",
                                     kBuildPath,
                                     preview_module_stamp()};
  return spec;
}

const PreviewModuleApi& preview_module() {
  // The loader's result is untyped; the cast relies on the library using the same PreviewModuleApi
  // layout, which the spec's stamp describes by version and table size.
  return *static_cast<const PreviewModuleApi*>(util::load_module(preview_module_spec()));
}

bool preview_module_present() {
  return util::module_file_present(preview_module_spec());
}

}  // namespace lumatrove::preview
