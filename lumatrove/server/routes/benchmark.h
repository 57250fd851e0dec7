// The benchmark routes: inspect a suite, measure preview impact and ranking modes on it, read the
// recorded run history, and capture a judged search result as a new case.
#pragma once

#include <optional>
#include <string>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/vision_service.h"

namespace lumatrove::server {

// Suite paths the page may name: existing ".yaml" or ".yml" files that load as a suite. Any other
// path is answered as a missing suite, so the routes neither read nor rewrite other files.
bool is_suite_file_name(const std::string& path);

// GET /benchmark/suite, /benchmark/preview-impact, /benchmark/compare-modes, /benchmark/history
// and POST /benchmark/capture. `default_history` gives the history store read when the request
// names none.
void add_benchmark_routes(Router& router, CatalogService& catalogs, VisionService& vision,
                          std::optional<std::string> default_history = std::nullopt);

}  // namespace lumatrove::server
