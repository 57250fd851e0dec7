// Extractor of Word, Excel and PowerPoint files of the Office Open XML family.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/extractors/base.h"  // kOfficeDocumentMimes

namespace lumatrove::extractors {

// Body text, title and author of OOXML packages, every part streamed under one character budget
// shared by the whole document and a cap on the bytes read from each part. Stateless.
class OfficeDocumentExtractor : public BaseExtractor {
 public:
  // Extracted with title, author, extracted_text (cut at the budget), word_count and the insight
  // as found; extracted with no metadata for a file that is not a valid package; unsupported for
  // another MIME type; failed ("OSError") when the path is no regular file (missing, a named pipe,
  // a device) or cannot be read. Never throws.
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig* config) const override;
};

// The text collected from one document, bounded in code points.
class TextBudget {
 public:
  explicit TextBudget(std::int64_t limit) : limit_(limit < 0 ? 0 : limit) {}

  // Appends `piece` (cut to the room left); false once the budget is spent, which callers take
  // as the signal to stop reading.
  bool add(std::string_view piece);
  // Spends the budget: it refuses from now on and counts as truncated.
  void stop() { truncated_ = true; }

  std::int64_t limit() const { return limit_; }
  bool truncated() const { return truncated_; }
  // The accepted pieces joined without separators.
  const std::string& text() const { return text_; }

 private:
  std::int64_t limit_;
  std::int64_t length_ = 0;
  bool truncated_ = false;
  std::string text_;
};

// Collected text tidied: carriage returns dropped, trailing white space of each line removed,
// blank lines dropped except one empty line per run after a kept line, the whole trimmed.
std::string tidy_office_text(std::string_view text);

// The office insight: up to the first ".", "!" or "?" followed by white space or the end, only its
// first line, trimmed and cut to 120 characters; empty when there is none.
std::string office_insight(std::string_view text);

}  // namespace lumatrove::extractors
