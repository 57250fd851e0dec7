// What lumatrove-imaging.so brings: the image library (libvips), exiv2 and libheif behind the calls
// the rest of the program makes. The module's entry registers its implementation in
// imaging_libraries_slot(); the program loads it the first time one of them runs (see
// util/module_loader.h) and reaches those calls through it alone.
#pragma once

#include <filesystem>

#include "lumatrove/imaging/orientation.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::imaging {

// Each call is the same-named function of the module's files (imaging/image_library.h,
// imaging/orientation.h). Thread-safe.
class ImagingLibraries {
 public:
  virtual ~ImagingLibraries() = default;
  virtual bool ensure_image_library() const = 0;
  virtual bool ensure_heif_opener() const = 0;
  virtual EffectiveOrientation effective_orientation(const std::filesystem::path& path) const = 0;
};

// The program's slot, where the module's entry registers its implementation.
util::ModuleSlot<ImagingLibraries>& imaging_libraries_slot();

// Whether the image library, and its HEIF opener, can be used; false without the module.
bool image_library_ready();
bool heif_opener_ready();

// The header-only orientation read of the image at `path`; without the module no file is
// readable (`readable` false).
EffectiveOrientation effective_orientation_of(const std::filesystem::path& path);

// Whether the module's file is installed, without loading it. Never throws.
bool imaging_module_present();

// Whether the image library's HEIF decoder is installed: its format module is looked for where
// libvips keeps them, without loading anything. Only a libvips without such a folder (its formats
// built in) is loaded and asked. Never throws.
bool heif_decoder_present();

}  // namespace lumatrove::imaging
