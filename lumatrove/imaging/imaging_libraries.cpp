#include "lumatrove/imaging/imaging_libraries.h"

#include <filesystem>
#include <system_error>

// Defined when the module's code is linked into this program (the tests, the benchmarks); the
// programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_imaging_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::imaging {

util::ModuleSlot<ImagingLibraries>& imaging_libraries_slot() {
  static util::ModuleSlot<ImagingLibraries> slot(
      {"lumatrove-imaging.so", "lumatrove_imaging_module_init", "libvips, exiv2 and libheif",
       "are needed to read images", LUMATROVE_MODULE_BUILD_COPY, &lumatrove_imaging_module_init});
  return slot;
}

namespace {

// The registered implementation, the module loaded on first use; null when it cannot be loaded
// (the loader has logged why once): without it no image is readable. Thread-safe.
const ImagingLibraries* imaging_libraries() noexcept {
  try {
    return &imaging_libraries_slot().get();
  } catch (const util::ModuleMissing&) {
    return nullptr;  // the loader has logged why
  }
}

}  // namespace

bool image_library_ready() {
  const ImagingLibraries* images = imaging_libraries();
  return images && images->ensure_image_library();
}

bool heif_opener_ready() {
  const ImagingLibraries* images = imaging_libraries();
  return images && images->ensure_heif_opener();
}

EffectiveOrientation effective_orientation_of(const std::filesystem::path& path) {
  const ImagingLibraries* images = imaging_libraries();
  return images ? images->effective_orientation(path) : EffectiveOrientation{};
}

bool imaging_module_present() {
  return imaging_libraries_slot().present();
}

bool heif_decoder_present() {
  namespace fs = std::filesystem;
  if (!imaging_module_present()) return false;
#ifdef LUMATROVE_VIPS_MODULE_DIR
  const fs::path folder(LUMATROVE_VIPS_MODULE_DIR);
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return fs::is_regular_file(folder / "vips-heif.so", ec);
#endif
  return heif_opener_ready();
}

}  // namespace lumatrove::imaging
