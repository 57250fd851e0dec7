// GET /files/{id}: one file's detail for the details view, with its location payload.
#pragma once

#include <cstdint>

#include "lumatrove/db/connection.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/state.h"

namespace lumatrove::server {

// The location payload of a file's detail. A place newly resolved through `geocoder` is stored,
// best effort and in one transaction, on the file's metadata row (never when it has none) and in
// its full-text row; a failed write is rolled back and changes only the stored catalog. Never
// throws for the payload itself.
Row attach_location_payload(db::Connection& conn, std::int64_t file_id, const Row& detail,
                            location::Geocoder& geocoder = location::default_geocoder());

// GET /files/{id}; `path_id` is the text after "/files/".
Response serve_file_detail(CatalogService& srv, const std::string& path_id,
                           location::Geocoder& geocoder = location::default_geocoder());

// Adds the GET /files/{id} row.
void add_file_routes(Router& router, CatalogService& srv);

}  // namespace lumatrove::server
