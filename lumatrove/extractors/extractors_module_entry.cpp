// The entry of lumatrove-extractors.so: the rows of the extractors over outside libraries, which
// it adds to the program's extractor table as it loads. Adding an extractor is its file and one
// row here.
#include <array>
#include <memory>

#include "lumatrove/extractors/archive.h"
#include "lumatrove/extractors/audio.h"
#include "lumatrove/extractors/office_document.h"
#include "lumatrove/extractors/pdf_text.h"
#include "lumatrove/extractors/photo.h"
#include "lumatrove/extractors/registry.h"
#include "lumatrove/extractors/text_document.h"
#include "lumatrove/system/constants.h"

namespace lumatrove::extractors {

namespace {

template <typename Extractor>
std::unique_ptr<BaseExtractor> make() {
  return std::make_unique<Extractor>();
}

constexpr std::array<const char*, 1> kPdfMimes = {"application/pdf"};

// In match order within each handler.
const std::array<ExtractorRegistration, 6> kRows = {{
    {"photo", Handler::kPhoto, {}, make<PhotoMetadataExtractor>},
    {"audio", Handler::kAudio, {}, make<AudioMetadataExtractor>},
    {"archive", Handler::kArchive, {}, make<ArchiveMetadataExtractor>},
    {"text_document", Handler::kDocument, kTextDocumentMimes, make<TextDocumentExtractor>},
    {"pdf", Handler::kDocument, kPdfMimes, make<PdfTextExtractor>},
    {"office_document", Handler::kDocument, kOfficeDocumentMimes, make<OfficeDocumentExtractor>},
}};

}  // namespace

}  // namespace lumatrove::extractors

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_extractors_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove;
  if (program_abi_version == util::kModuleAbiVersion) {
    extractors::register_extractor_rows(
        {&extractors::extractors_module(), extractors::kRows, &extractors::read_gps_metadata});
  }
  return util::kModuleAbiVersion;
}
