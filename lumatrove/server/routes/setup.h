// The first-run routes: what the page needs to offer a catalog choice, and creating or opening the
// chosen catalog, which switches the running server to it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/setup_service.h"

namespace lumatrove::server {

inline constexpr const char* kSetupStatusSchema = "lumatrove.setup-status/1";
// At most this many of the newest ".db" files are examined for the found-catalog list.
inline constexpr std::size_t kFoundCatalogueLimit = 20;

// The catalogs offered from `dir` (not its subfolders): files (links to files count) named
// "*.db" in any case and not starting with ".", newest first, only the first kFoundCatalogueLimit
// examined and of those only SQLite files; each as {"name", "path", "size", "modified",
// "file_count"} with `file_count` null when the live files cannot be counted. Opens each
// read-only; never throws (a folder that cannot be listed gives nothing).
std::vector<Row> found_catalogues(const std::filesystem::path& dir);

// GET /setup/status: the "lumatrove.setup-status/1" document; changes nothing. The setup facts
// are taken once, before the catalog path, so a finished setup shows the catalog it chose.
Response serve_setup_status(const SetupService& setup, const CatalogService& catalogs);

// POST /setup/catalogue {"action": "create"|"open", "path"[, "switch": true]}: checks, creates or
// opens and migrates the catalog, switches the server to it and records the choice in the app
// config file. Outside setup mode the body must ask for the switch ("switch" true), else 409
// "switch-not-requested"; while a scan, preview job, vision enrichment or face scan runs, 409
// "busy". A refusal leaves the server as it was.
Response handle_setup_catalogue(SetupService& setup, const Request& request);

// Adds GET /setup/status and POST /setup/catalogue.
void add_setup_status_route(Router& router, const SetupService& setup,
                            const CatalogService& catalogs);
void add_setup_catalogue_route(Router& router, SetupService& setup);

}  // namespace lumatrove::server
