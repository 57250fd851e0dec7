// The "lumatrove.health/1" document, built from one copy of each service's facts.
#pragma once

#include <cstddef>

#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/instance_service.h"
#include "lumatrove/server/services/setup_service.h"
#include "lumatrove/server/services/vision_service.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::server {

inline constexpr const char* kHealthSchema = "lumatrove.health/1";
inline constexpr std::size_t kHealthWarningLimit = 20;

// Takes the setup facts, then the catalog's path and outcome, then vision's facts, the start-up
// warnings and the runtime capabilities, each once and in that order (so "setup done" comes with
// the catalog it switched to), and builds the document from those copies. Looks at the catalog
// file's size but never opens it; never throws for a missing file. Thread-safe.
Row health_document(const SetupService& setup, const CatalogService& catalogs,
                    VisionService& vision, const InstanceService& instance);

}  // namespace lumatrove::server
