// The scans and repositories routes: scan history, repository records with their presence, the
// presence re-probe, editing a repository's description, adopting its volume icon and serving its
// picture.
#pragma once

#include <cstdint>
#include <string>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/scan_service.h"
#include "lumatrove/server/state.h"

namespace lumatrove::server {

inline constexpr std::array<const char*, 5> kValidScanStatuses = {"running", "paused", "complete",
                                                                  "failed", "partial"};
inline constexpr std::array<const char*, 5> kPatchMetadataFields = {
    "display_name", "description", "physical_location", "appearance_notes", "image_path"};
inline constexpr std::int64_t kVolumeIconMaxBytes = 20971520;
inline constexpr int kVolumeIconPx = 256;
inline constexpr const char* kVolumeIconFile = ".VolumeIcon.icns";
inline constexpr const char* kRepoIconsDir = "repo_icons";

// The picture type served for a lower-cased suffix (".jpg", ".png", ...), or nothing.
std::optional<std::string> image_mime_for_suffix(const std::string& suffix);

// The largest PNG or JPEG 2000 picture inside an Apple icon file's bytes, as encoded bytes.
// Throws ValueError when the bytes are not an icon file or hold no such picture.
std::string largest_icns_picture(const std::string& icns);

// The scan this server runs or ran is shown in the state the server keeps for it (the one
// /status reads), so both routes tell one story even when the scan could not record its end.
Response serve_scan_list(CatalogService& srv, const ScanService& scans, const Request& request);
Response serve_scan_detail(CatalogService& srv, const ScanService& scans,
                           const std::string& path_id);
Response serve_repositories(CatalogService& srv, const Request& request);
Response serve_repository_status_all(CatalogService& srv);
Response serve_repository_status_single(CatalogService& srv, const std::string& path_id);
Response serve_repository_detail(CatalogService& srv, const std::string& path_id);
Response handle_detect_presence(CatalogService& srv);
Response handle_repository_update(CatalogService& srv, const std::string& path_id,
                                  const Request& request);
Response handle_adopt_drive_icon(CatalogService& srv, const std::string& path_id);
Response serve_repository_image(CatalogService& srv, const std::string& path_id);

// GET /repositories, /repositories/status and /repositories/{id}/status, in that order.
void add_repository_list_routes(Router& router, CatalogService& srv);
// GET /repositories/{id} (every other path under "/repositories/") and /repository-image/{id}.
void add_repository_detail_routes(Router& router, CatalogService& srv);
// GET /scans and /scans/{id}.
void add_scan_history_routes(Router& router, CatalogService& srv, const ScanService& scans);
// POST /repositories/{id}/adopt-drive-icon.
void add_adopt_icon_route(Router& router, CatalogService& srv);
// POST /repositories/detect.
void add_detect_route(Router& router, CatalogService& srv);
// PATCH /repositories/{id}.
void add_repository_update_route(Router& router, CatalogService& srv);

}  // namespace lumatrove::server
