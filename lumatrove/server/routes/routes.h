// The route families of this server, each added to the route table by one function.
#pragma once

#include <filesystem>
#include <variant>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/instance_service.h"
#include "lumatrove/server/services/scan_service.h"
#include "lumatrove/server/services/setup_service.h"
#include "lumatrove/server/services/vision_service.h"
#include "lumatrove/util/host.h"

namespace lumatrove::server {

// GET / : the page file, read afresh on every request; 500 "UI not found" without it.
Response serve_page(const std::filesystem::path& page_file);

// GET /status.
Response serve_status(const ScanService& scans, CatalogService& catalogs, VisionService& vision,
                      const InstanceService& instance);
// GET /health; never an error answer. Served to every local caller for its readiness facts; the
// instance token only to one that knows the server's secret.
Response serve_health(const SetupService& setup, const CatalogService& catalogs,
                      VisionService& vision, const InstanceService& instance,
                      bool caller_knows_secret);
// POST /scan and POST /scan/stop.
Response handle_scan_start(ScanService& scans, const CatalogService& catalogs,
                           const Request& request);
// How POST /scan answers what start_scan throws.
FailureRules scan_start_failures();
Response handle_scan_stop(ScanService& scans);
// POST /shutdown.
Response handle_shutdown(InstanceService& instance, const Request& request);
// GET /diagnostics/manifest, POST /diagnostics/export, POST /diagnostics/reveal-last.
Response serve_diagnostics_manifest();
Response handle_diagnostics_export(const CatalogService& catalogs, InstanceService& instance,
                                   const Request& request);
// How POST /diagnostics/export answers a bundle it could not write.
FailureRules diagnostics_export_failures();
Response handle_diagnostics_reveal_last(InstanceService& instance,
                                        Platform platform = current_platform());
// GET /browse.
Response serve_browse(const Request& request);

// The body as a JSON object: empty or not JSON counts as an empty object.
Json body_object_or_empty(const Request& request);
// The body as a JSON object, or the 400 answer for an empty body ("Request body is required."),
// one that is not JSON ("Invalid JSON: ...") or one that is not an object.
std::variant<Json, Response> required_body_object(const Request& request);

}  // namespace lumatrove::server
