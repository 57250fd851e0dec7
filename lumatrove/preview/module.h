// The preview floor's module, lumatrove-preview.so: the engines that decode and draw with libvips
// and render PDF pages with poppler, behind a table of the functions the rest of the program
// calls. The program loads it the first time one of them runs (see util/module_loader.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "lumatrove/preview/engine.h"
#include "lumatrove/preview/pdf_page_engine.h"
#include "lumatrove/preview/raster_engine.h"
#include "lumatrove/preview/svg_engine.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::preview {

inline constexpr std::uint32_t PREVIEW_MODULE_ABI_VERSION = 1;
inline constexpr const char* PREVIEW_MODULE_ENTRY_NAME = "lumatrove_preview_module";

using OptionalPath = std::optional<std::filesystem::path>;

struct PreviewModuleApi {
  util::ModuleStamp stamp;
  GenerationResult (*generate_preview)(const fs::path&, std::int64_t, const fs::path&,
                                       const RasterEngineOptions&);
  GenerationResult (*generate_pdf_preview)(const fs::path&, std::int64_t, const fs::path&,
                                           const PdfEngineOptions&);
  GenerationResult (*generate_svg_preview)(const fs::path&, std::int64_t, const fs::path&,
                                           const SvgEngineOptions&);
  GenerationResult (*generate_waveform)(const fs::path&, std::int64_t, const fs::path&,
                                        const OptionalPath&, double);
  GenerationResult (*generate_frame)(const fs::path&, std::int64_t, const fs::path&,
                                     const OptionalPath&, const OptionalPath&, double);
  std::pair<bool, std::string> (*validate_waveform_file)(const fs::path&) noexcept;
  int (*cleanup_abandoned_pdf_temps)(const fs::path&);
  int (*cleanup_abandoned_svg_temps)(const fs::path&);
  int (*cleanup_abandoned_wave_temps)(const fs::path&);
  int (*cleanup_abandoned_frame_temps)(const fs::path&);
  OptionalPath (*ffmpeg_path)();
  OptionalPath (*find_rsvg_convert)();
  int (*render_page_main)(int, char**) noexcept;
};

constexpr util::ModuleStamp preview_module_stamp() {
  return {PREVIEW_MODULE_ABI_VERSION, static_cast<std::uint32_t>(sizeof(PreviewModuleApi))};
}

// What the loader knows of the module.
const util::ModuleSpec& preview_module_spec();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const PreviewModuleApi& preview_module();

// Whether the module's file is installed, without loading it. Never throws.
bool preview_module_present();

}  // namespace lumatrove::preview
