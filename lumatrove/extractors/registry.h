// The table of specialised extractors: which handler and MIME types each reads, and how to make it.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "lumatrove/extractors/base.h"

namespace lumatrove::extractors {

// One row of the dispatch table. `mime_types` empty means any type of the handler. `make` is
// null while the extractor is not available in this build: its files get the generic result alone.
struct ExtractorRegistration {
  const char* name;
  const char* handler;
  std::span<const char* const> mime_types;
  std::unique_ptr<BaseExtractor> (*make)();
};

// The dispatch rows in match order; the first row whose handler and MIME type match decides.
std::span<const ExtractorRegistration> extractor_registry();

// True when `reg` applies to a file of this handler and MIME type.
bool registration_matches(const ExtractorRegistration& reg, std::string_view handler,
                          std::string_view mime_type);

}  // namespace lumatrove::extractors
