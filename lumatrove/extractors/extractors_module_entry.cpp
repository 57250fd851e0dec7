// The entry of lumatrove-extractors.so: its table, and the registry's factories of the extractors
// whose classes live here.
#include "lumatrove/extractors/archive.h"
#include "lumatrove/extractors/audio.h"
#include "lumatrove/extractors/module.h"
#include "lumatrove/extractors/ocr.h"
#include "lumatrove/extractors/office_document.h"
#include "lumatrove/extractors/pdf_text.h"
#include "lumatrove/extractors/photo.h"
#include "lumatrove/extractors/text_document.h"

namespace lumatrove::extractors {

std::unique_ptr<BaseExtractor> make_archive_extractor() {
  return std::make_unique<ArchiveMetadataExtractor>();
}

std::unique_ptr<BaseExtractor> make_text_document_extractor() {
  return std::make_unique<TextDocumentExtractor>();
}

std::unique_ptr<BaseExtractor> make_pdf_extractor() {
  return std::make_unique<PdfTextExtractor>();
}

std::unique_ptr<BaseExtractor> make_office_document_extractor() {
  return std::make_unique<OfficeDocumentExtractor>();
}

}  // namespace lumatrove::extractors

extern "C" __attribute__((visibility("default"))) const lumatrove::util::ModuleStamp*
lumatrove_extractors_module() {
  using namespace lumatrove::extractors;
  static const ExtractorsModuleApi api{extractors_module_stamp(),
                                       &make_photo_extractor,
                                       &make_audio_extractor,
                                       &make_archive_extractor,
                                       &make_text_document_extractor,
                                       &make_pdf_extractor,
                                       &make_office_document_extractor,
                                       &heif_decoder_available,
                                       &ocr::is_available,
                                       &default_geocode,
                                       &read_gps_metadata};
  return &api.stamp;
}
