// Extractor of PDF text layers, document information and page classification.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/extractors/base.h"

namespace lumatrove::extractors {

// Values of "pdf_classification".
inline constexpr const char* kPdfText = "text_pdf";
inline constexpr const char* kPdfImageOnly = "image_only_pdf";
inline constexpr const char* kPdfMixed = "mixed_pdf";
inline constexpr const char* kPdfNoContent = "no_content_pdf";
inline constexpr const char* kPdfEncrypted = "encrypted_pdf";
inline constexpr const char* kPdfCorrupt = "corrupt_pdf";

// Engines the PDF extractor calls when they are part of the build; an empty member means absent
// (OCR then counts as unavailable, and no first-page preview is made). Each may throw: the
// extractor treats a throw as "no answer".
struct PdfServices {
  // True when recognition can run.
  std::function<bool()> ocr_is_available{};
  // Joined text of the document's image pages (path, classification, page cap, pixel cap).
  std::function<std::optional<std::string>(const std::string&, const std::string&, std::int64_t,
                                           std::int64_t)>
      ocr_pdf_pages{};
  // Path of the first-page preview written for (path, file id, preview folder), or nothing when
  // the preview failed.
  std::function<std::optional<std::string>(const std::string&, std::int64_t, const std::string&)>
      generate_pdf_preview{};
};

// The services of this build: recognition through the OCR kit and the PDF page engine's
// first-page preview.
PdfServices default_pdf_services();

// What the page model finds in a document.
struct PdfPageCounts {
  std::string classification;
  std::optional<std::int64_t> page_count;        // null for an unreadable document
  std::optional<std::int64_t> image_page_count;  // null for an unreadable document
};

// Classifies a document by its pages' characters and images. `known_text_pages`, when given,
// marks pages already known to carry text (they are not inspected again). The path is opened
// through the regular-file check first. Never throws: an unreadable document, or a path that is
// no regular file, is "corrupt_pdf" with null counts.
PdfPageCounts classify_pdf(const std::string& path, const std::vector<bool>& known_text_pages = {});

// Takes text per page up to the text cap, classifies pages, keeps non-placeholder title and author,
// and runs OCR and the first-page preview through its services. Stateless; safe to share.
class PdfTextExtractor : public BaseExtractor {
 public:
  explicit PdfTextExtractor(PdfServices services = default_pdf_services());

  // Extracted with the classification keys, text, document information, insight and preview path
  // as found; encrypted, damaged and image-only documents are extracted without text; failed
  // ("OSError") only when the path is no regular file that can be opened and read (a named pipe
  // or device put in its place never reaches the PDF library). Never throws.
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig* config) const override;

 private:
  PdfServices services_;
};

}  // namespace lumatrove::extractors
