// The specialised-extractor dispatch rows. Adding an extractor fills in its row's factory; the
// factories of the extractors over outside libraries load their module.
#include "lumatrove/extractors/registry.h"

#include <array>

#include "lumatrove/system/constants.h"
#include "lumatrove/extractors/audio.h"
#include "lumatrove/extractors/module.h"
#include "lumatrove/extractors/office_document.h"
#include "lumatrove/extractors/photo.h"
#include "lumatrove/extractors/text_document.h"
#include "lumatrove/extractors/video.h"

namespace lumatrove::extractors {

namespace {

constexpr std::array<const char*, 1> kPdfMimes = {"application/pdf"};

const std::array<ExtractorRegistration, 7> kRegistry = {{
    {"photo", Handler::PHOTO, {}, make_photo_extractor},
    {"video", Handler::VIDEO, {}, make_video_extractor},
    {"audio", Handler::AUDIO, {}, make_audio_extractor},
    {"archive", Handler::ARCHIVE, {}, make_archive_extractor},
    {"text_document", Handler::DOCUMENT, TEXT_DOCUMENT_MIMES, make_text_document_extractor},
    {"pdf", Handler::DOCUMENT, kPdfMimes, make_pdf_extractor},
    {"office_document", Handler::DOCUMENT, OFFICE_DOCUMENT_MIMES, make_office_document_extractor},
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
