// The imaging floor's module, lumatrove-imaging.so: the image library (libvips), exiv2 and libheif
// behind a table of the functions the rest of the program calls. The program loads it the first
// time one of them runs (see util/module_loader.h).
#pragma once

#include <cstdint>
#include <filesystem>

#include "lumatrove/imaging/orientation.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::imaging {

inline constexpr std::uint32_t IMAGING_MODULE_ABI_VERSION = 1;
inline constexpr const char* IMAGING_MODULE_ENTRY_NAME = "lumatrove_imaging_module";

struct ImagingModuleApi {
  util::ModuleStamp stamp;
  bool (*ensure_image_library)();
  bool (*ensure_heif_opener)();
  EffectiveOrientation (*effective_orientation)(const std::filesystem::path& path);
};

constexpr util::ModuleStamp imaging_module_stamp() {
  return {IMAGING_MODULE_ABI_VERSION, static_cast<std::uint32_t>(sizeof(ImagingModuleApi))};
}

// What the loader knows of the module.
const util::ModuleSpec& imaging_module_spec();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const ImagingModuleApi& imaging_module();

// Whether the module's file is installed, without loading it. Never throws.
bool imaging_module_present();

// Whether the image library's HEIF decoder is installed: its format module is looked for where
// libvips keeps them, without loading anything. Only a libvips without such a folder (its formats
// built in) is loaded and asked. Never throws.
bool heif_decoder_present();

}  // namespace lumatrove::imaging
