// The extractor functions the rest of the program calls, forwarded to the module; the module's
// own files define the same functions, so a program that links those files never uses these.
// A factory throws util::ModuleMissing when the module cannot be loaded.
#include "lumatrove/extractors/audio.h"
#include "lumatrove/extractors/module.h"
#include "lumatrove/extractors/ocr.h"
#include "lumatrove/extractors/photo.h"

namespace lumatrove::extractors {

std::unique_ptr<BaseExtractor> make_photo_extractor() {
  return extractors_module().make_photo_extractor();
}

std::unique_ptr<BaseExtractor> make_audio_extractor() {
  return extractors_module().make_audio_extractor();
}

std::unique_ptr<BaseExtractor> make_archive_extractor() {
  return extractors_module().make_archive_extractor();
}

std::unique_ptr<BaseExtractor> make_text_document_extractor() {
  return extractors_module().make_text_document_extractor();
}

std::unique_ptr<BaseExtractor> make_pdf_extractor() {
  return extractors_module().make_pdf_extractor();
}

std::unique_ptr<BaseExtractor> make_office_document_extractor() {
  return extractors_module().make_office_document_extractor();
}

bool heif_decoder_available() {
  try {
    return extractors_module().heif_decoder_available();
  } catch (const util::ModuleMissing&) {
    return false;  // the loader has logged why
  }
}

bool ocr::is_available() {
  try {
    return extractors_module().ocr_is_available();
  } catch (const util::ModuleMissing&) {
    return false;
  }
}

GeocodeAnswer default_geocode(double lat, double lon) {
  return extractors_module().default_geocode(lat, lon);
}

std::optional<Row> read_gps_metadata(const fs::path& path) {
  return extractors_module().read_gps_metadata(path);
}

}  // namespace lumatrove::extractors
