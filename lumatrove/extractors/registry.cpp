// The specialised-extractor dispatch rows. Adding an extractor fills in its row's factory.
#include "lumatrove/extractors/registry.h"

#include <array>

#include "lumatrove/system/constants.h"
#include "lumatrove/extractors/archive.h"
#include "lumatrove/extractors/audio.h"
#include "lumatrove/extractors/office_document.h"
#include "lumatrove/extractors/pdf_text.h"
#include "lumatrove/extractors/photo.h"
#include "lumatrove/extractors/text_document.h"
#include "lumatrove/extractors/video.h"

namespace lumatrove::extractors {

namespace {

constexpr std::array<const char*, 1> kPdfMimes = {"application/pdf"};

template <typename T>
std::unique_ptr<BaseExtractor> make() {
  return std::make_unique<T>();
}

const std::array<ExtractorRegistration, 7> kRegistry = {{
    {"photo", Handler::PHOTO, {}, make_photo_extractor},
    {"video", Handler::VIDEO, {}, make_video_extractor},
    {"audio", Handler::AUDIO, {}, make_audio_extractor},
    {"archive", Handler::ARCHIVE, {}, make<ArchiveMetadataExtractor>},
    {"text_document", Handler::DOCUMENT, TEXT_DOCUMENT_MIMES, make<TextDocumentExtractor>},
    {"pdf", Handler::DOCUMENT, kPdfMimes, make<PdfTextExtractor>},
    {"office_document", Handler::DOCUMENT, OFFICE_DOCUMENT_MIMES, make<OfficeDocumentExtractor>},
}};

}  // namespace

std::span<const ExtractorRegistration> extractor_registry() {
  return kRegistry;
}

bool registration_matches(const ExtractorRegistration& reg, std::string_view handler,
                          std::string_view mime_type) {
  if (handler != reg.handler) return false;
  if (reg.mime_types.empty()) return true;
  for (const char* mime : reg.mime_types) {
    if (mime_type == mime) return true;
  }
  return false;
}

}  // namespace lumatrove::extractors
