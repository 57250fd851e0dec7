// The relationship routes: the graph of one person, one collection or one place, the pairs of
// people photographed together most, and the clusters of similar files.
//
// Each request opens its own catalog reader, face store and collections store, only reads, and
// closes them before answering. A store that cannot be opened (or a face store made for another
// catalog) is absent: the lists that need it stay empty, and a route that rests on it answers 500.
#pragma once

#include <cstdint>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/user_store_service.h"

namespace lumatrove::server {

inline constexpr std::int64_t kRelationshipLimitMax = 500;

// The `limit` query parameter: `fallback` when it is missing, empty or not a whole number, then
// clamped to 1..kRelationshipLimitMax. Never throws.
std::int64_t relationship_limit(const Request& request, std::int64_t fallback);

// GET /relationships/location, /relationships/people, /relationships/similar,
// /relationships/person/{id} and /relationships/collection/{id}.
void add_relationship_routes(Router& router, CatalogService& catalogs, UserStoreService& stores);

}  // namespace lumatrove::server
