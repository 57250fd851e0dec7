// The picture routes: cached thumbnails, the large preview made from an online original, and
// audio spectrograms. Every case without a picture answers 404, so the page can fall back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/preview_job_service.h"

namespace lumatrove::server {

inline constexpr int kLargePreviewDefaultPx = 1400;
inline constexpr int kLargePreviewMinPx = 320;
inline constexpr int kLargePreviewMaxPx = 2000;
inline constexpr std::int64_t kLargePreviewMaxPixels = 120000000;
inline constexpr double kLargePdfTimeoutSeconds = 10.0;

// A route's id text read as a decimal integer, optionally signed and padded with white space;
// nothing when it is not one.
std::optional<std::int64_t> parse_route_id(std::string_view text);
// 400 "Invalid file id: '<text>'".
Response invalid_file_id(std::string_view text);

// The weak validator W/"<mtime ns hex>-<size hex>" of a file; nothing when it cannot be examined.
std::optional<std::string> weak_validator(const std::filesystem::path& path);

// True when `path` (already resolved) lies inside one of the resolved `roots`.
bool path_inside(const std::filesystem::path& path,
                 const std::vector<std::filesystem::path>& roots);

// The `max` parameter of the large preview: 1400 when absent or not an integer, then clamped to
// 320..2000.
int large_preview_edge(const std::optional<std::string>& max_param);

// GET /thumbnail/{id}, with the lazy orientation repair; `now` is the memo's clock.
Response serve_file_thumbnail(
    CatalogService& catalogs, PreviewJobService& previews, const Request& request,
    const std::function<OrientationMemo::Clock::time_point()>& now = OrientationMemo::Clock::now);
// GET /preview/large/{id}.
Response serve_large_preview(CatalogService& catalogs, const Request& request);
// GET /spectrogram/{id}: the cached image only; never reads the catalog.
Response serve_spectrogram(CatalogService& catalogs, const Request& request);
// POST /spectrogram/{id}: makes it now, after every check.
Response handle_spectrogram_generate(CatalogService& catalogs, const Request& request);

// Adds GET /thumbnail/{id} and GET /preview/large/{id} (before the media route).
void add_picture_routes(Router& router, CatalogService& catalogs, PreviewJobService& previews);
// Adds GET /spectrogram/{id} (after the media route).
void add_spectrogram_get_route(Router& router, CatalogService& catalogs);
// Adds POST /spectrogram/{id}.
void add_spectrogram_post_route(Router& router, CatalogService& catalogs);

}  // namespace lumatrove::server
