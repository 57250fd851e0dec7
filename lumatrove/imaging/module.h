// The imaging floor's module, lumatrove-imaging.so: the image library (libvips), exiv2 and libheif
// behind a table of the functions the rest of the program calls. The program loads it the first
// time one of them runs (see util/module_loader.h).
#pragma once

#include <cstdint>
#include <filesystem>

#include "lumatrove/imaging/orientation.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::imaging {

struct ImagingModuleApi {
  bool (*ensure_image_library)();
  bool (*ensure_heif_opener)();
  EffectiveOrientation (*effective_orientation)(const std::filesystem::path& path);
};

// The program's slot for the module, where its entry registers the table.
util::FunctionModule<ImagingModuleApi>& imaging_module_slot();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const ImagingModuleApi& imaging_module();

// Whether the module's file is installed, without loading it. Never throws.
bool imaging_module_present();

// Whether the image library's HEIF decoder is installed: its format module is looked for where
// libvips keeps them, without loading anything. Only a libvips without such a folder (its formats
// built in) is loaded and asked. Never throws.
bool heif_decoder_present();

}  // namespace lumatrove::imaging
