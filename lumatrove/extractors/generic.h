// The generic extractor: a readable one-line insight from the file name alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/extractors/base.h"

namespace lumatrove::extractors {

// Runs on every file that reaches extraction; never opens the file.
class GenericExtractor final : public BaseExtractor {
 public:
  // Extracted, duration 0, metadata {"insight_text": the cleaned stem or null,
  // "insight_source": "filename"}. Never throws.
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig* config = nullptr) const override;
};

// The name without its extension: split at the last dot, where leading dots never start an
// extension ("a.tar.gz" -> "a.tar", ".profile" -> ".profile").
std::string filename_stem(std::string_view filename);

// The insight for a file name: the stem with underscores and hyphens as blanks, word breaks
// inserted at ASCII case changes, blank runs collapsed, trimmed and cut to 120 characters; nothing
// for ".", a dot-name without another dot, or an empty result.
std::optional<std::string> filename_insight(std::string_view filename);

}  // namespace lumatrove::extractors
