// The specialised-extractor dispatch rows. Adding an extractor fills in its row's factory.
#include "lumatrove/extractors/registry.h"

#include <array>

#include "lumatrove/constants.h"

namespace lumatrove::extractors {

namespace {

constexpr std::array<const char*, 1> kPdfMimes = {"application/pdf"};

const std::array<ExtractorRegistration, 7> kRegistry = {{
    {"photo", Handler::PHOTO, {}, nullptr},
    {"video", Handler::VIDEO, {}, nullptr},
    {"audio", Handler::AUDIO, {}, nullptr},
    {"archive", Handler::ARCHIVE, {}, nullptr},
    {"text_document", Handler::DOCUMENT, TEXT_DOCUMENT_MIMES, nullptr},
    {"pdf", Handler::DOCUMENT, kPdfMimes, nullptr},
    {"office_document", Handler::DOCUMENT, OFFICE_DOCUMENT_MIMES, nullptr},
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
