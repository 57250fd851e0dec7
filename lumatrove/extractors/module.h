// The extractors floor's module, lumatrove-extractors.so: the extractors over TagLib, libarchive,
// libzip, poppler, gumbo, expat and the image library, behind a table of the functions the rest
// of the program calls. The program loads it the first time one of them runs (see
// util/module_loader.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "lumatrove/extractors/base.h"
#include "lumatrove/extractors/photo.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::extractors {

inline constexpr std::uint32_t EXTRACTORS_MODULE_ABI_VERSION = 1;
inline constexpr const char* EXTRACTORS_MODULE_ENTRY_NAME = "lumatrove_extractors_module";

using ExtractorFactory = std::unique_ptr<BaseExtractor> (*)();

struct ExtractorsModuleApi {
  util::ModuleStamp stamp;
  ExtractorFactory make_photo_extractor;
  ExtractorFactory make_audio_extractor;
  ExtractorFactory make_archive_extractor;
  ExtractorFactory make_text_document_extractor;
  ExtractorFactory make_pdf_extractor;
  ExtractorFactory make_office_document_extractor;
  bool (*heif_decoder_available)();
  bool (*ocr_is_available)();
  GeocodeAnswer (*default_geocode)(double lat, double lon);
  std::optional<Row> (*read_gps_metadata)(const std::filesystem::path& path);
};

constexpr util::ModuleStamp extractors_module_stamp() {
  return {EXTRACTORS_MODULE_ABI_VERSION, static_cast<std::uint32_t>(sizeof(ExtractorsModuleApi))};
}

// The registry's factories of the extractors that live in the module (the photo and audio ones
// are declared beside their classes).
std::unique_ptr<BaseExtractor> make_archive_extractor();
std::unique_ptr<BaseExtractor> make_text_document_extractor();
std::unique_ptr<BaseExtractor> make_pdf_extractor();
std::unique_ptr<BaseExtractor> make_office_document_extractor();

// What the loader knows of the module.
const util::ModuleSpec& extractors_module_spec();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const ExtractorsModuleApi& extractors_module();

// Whether the module's file is installed, without loading it. Never throws.
bool extractors_module_present();

}  // namespace lumatrove::extractors
