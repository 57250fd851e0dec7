/*
 * Describes the imaging module to the loader and answers whether it and a HEIF decoder are
 * available. One static spec serves both the load and the presence check, so they refer to the
 * same module.
 */
#include "lumatrove/imaging/module.h"

#include <filesystem>
#include <system_error>

#include "lumatrove/imaging/orientation.h"

namespace lumatrove::imaging {

const util::ModuleSpec& imaging_module_spec() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static const util::ModuleSpec spec{"lumatrove-imaging.so",
                                     IMAGING_MODULE_ENTRY_NAME,
                                     "libvips, exiv2 and libheif",
                                     "are needed to read images",
                                     kBuildPath,
                                     imaging_module_stamp()};
  return spec;
}

const ImagingModuleApi& imaging_module() {
  // The loader returns an untyped pointer, so this cast is right only while the module's entry
  // hands over an ImagingModuleApi.
  return *static_cast<const ImagingModuleApi*>(util::load_module(imaging_module_spec()));
}

bool imaging_module_present() {
  return util::module_file_present(imaging_module_spec());
}

bool heif_decoder_present() {
  namespace fs = std::filesystem;
  if (!imaging_module_present()) return false;
#ifdef LUMATROVE_VIPS_MODULE_DIR
  const fs::path folder(LUMATROVE_VIPS_MODULE_DIR);
  std::error_code ec;
  // When the folder exists its content decides, and a lookup error counts as absent.
  if (fs::is_directory(folder, ec)) return fs::is_regular_file(folder / "vips-heif.so", ec);
#endif
  return ensure_heif_opener();
}

}  // namespace lumatrove::imaging
