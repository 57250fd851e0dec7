// The relationship routes.
#include "lumatrove/server/routes/relationships.h"

#include <algorithm>
#include <optional>
#include <string>

#include "lumatrove/graph/relationships.h"
#include "lumatrove/server/http.h"
#include "lumatrove/server/routes/graph_conns.h"
#include "lumatrove/server/routes/route_ids.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"

namespace lumatrove::server {

namespace {

// These texts go out with status 500 when the store a route rests on did not open. Stores that
// merely add to an answer are passed on even when absent.
constexpr const char* kPeopleUnavailable = "People database unavailable.";
constexpr const char* kCollectionsUnavailable = "Collections database unavailable.";
constexpr const char* kCatalogUnavailable = "Catalog unavailable.";

// Cuts by length and does not compare the prefix, so it relies on the router having matched the
// path: "/relationships/person/42" gives "42". The size test is needed because substr throws when
// its start lies past the end.
std::string after(const std::string& path, std::string_view prefix) {
  return path.size() >= prefix.size() ? path.substr(prefix.size()) : std::string();
}

Response serve_person(CatalogService& catalogs, UserStoreService& stores,
                      const Request& request) {
  // The id and the limit are read before the stores are opened, so a malformed id costs no
  // database work.
  const auto id = parse_route_id(after(request.path, "/relationships/person/"));
  if (!id) return error_response(400, "Invalid person id.");
  const std::int64_t limit = relationship_limit(request, graph::kDefaultLimit);
  GraphConns conns = open_graph_conns(catalogs, &stores);
  // This check must stand before *conns.faces below. The catalog and the collections store go in
  // unchecked, since the answer can be built without them.
  if (!conns.faces) throw HttpError(500, kPeopleUnavailable);
  const auto payload = graph::person_relationships(*id, *conns.faces, conns.catalog_conn(),
                                                   conns.collections_store(), limit);
  // An empty result means the id was well formed but names nobody, hence 404 and not 400.
  if (!payload) return error_response(404, "Person not found.");
  return json_response(200, payload->to_json());
}

Response serve_collection(CatalogService& catalogs, UserStoreService& stores,
                          const Request& request) {
  const auto id = parse_route_id(after(request.path, "/relationships/collection/"));
  if (!id) return error_response(400, "Invalid collection id.");
  const std::int64_t limit = relationship_limit(request, graph::kDefaultLimit);
  GraphConns conns = open_graph_conns(catalogs, &stores);
  // Here the collections store is the required one, and the catalog and faces are optional: the
  // reverse of serve_person.
  if (!conns.collections) throw HttpError(500, kCollectionsUnavailable);
  const auto payload = graph::collection_relationships(*id, *conns.collections,
                                                       conns.catalog_conn(), conns.faces_conn(),
                                                       limit);
  if (!payload) return error_response(404, "Collection not found.");
  return json_response(200, payload->to_json());
}

Response serve_location(CatalogService& catalogs, UserStoreService& stores,
                        const Request& request) {
  // A place is found by its name in the query, not by an id in the path. Trimming makes a name of
  // blanks count as missing.
  const std::string name = util::trim(request.param("name").value_or(""));
  if (name.empty()) return error_response(400, "Missing location name.");
  const std::int64_t limit = relationship_limit(request, graph::kDefaultLimit);
  GraphConns conns = open_graph_conns(catalogs, &stores);
  // Guards the dereference of catalog_conn() in the next call.
  if (!conns.catalog) throw HttpError(500, kCatalogUnavailable);
  const auto payload = graph::location_relationships(name, *conns.catalog_conn(),
                                                     conns.faces_conn(),
                                                     conns.collections_store(), limit);
  // An empty result gets the same answer as a blank name, so callers see one message for both.
  if (!payload) return error_response(400, "Missing location name.");
  return json_response(200, payload->to_json());
}

Response serve_people_pairs(CatalogService& catalogs, UserStoreService& stores,
                            const Request& request) {
  const std::int64_t limit = relationship_limit(request, graph::kDefaultLimit);
  GraphConns conns = open_graph_conns(catalogs, &stores);
  if (!conns.faces) throw HttpError(500, kPeopleUnavailable);
  Json pairs = Json::array();
  for (const auto& pair : graph::frequent_pairs(*conns.faces, limit)) pairs.push_back(pair.to_json());
  Row out = Row::object();
  // The size must be taken before `pairs` is moved into the answer, because the moved-from value
  // no longer holds the rows.
  const std::size_t count = pairs.size();
  out["pairs"] = std::move(pairs);
  out["count"] = count;
  return json_response(200, out);
}

Response serve_similar(CatalogService& catalogs, UserStoreService& stores,
                       const Request& request) {
  // The default comes from kDefaultClusterLimit and not from kDefaultLimit, which the other four
  // routes use. The upper bound is the same.
  const std::int64_t limit = relationship_limit(request, graph::kDefaultClusterLimit);
  GraphConns conns = open_graph_conns(catalogs, &stores);
  if (!conns.catalog) throw HttpError(500, kCatalogUnavailable);
  return json_response(200, graph::similarity_relationships(*conns.catalog_conn(), limit).to_json());
}

}  // namespace

std::int64_t relationship_limit(const Request& request, std::int64_t fallback) {
  const auto asked = parse_int_text(request.param("limit").value_or(""));
  // The fallback is clamped too, so the result lies in 1..500 whatever the caller passes: "0"
  // gives 1, "900" gives 500, and "abc" gives the fallback.
  return std::clamp<std::int64_t>(asked.value_or(fallback), 1, kRelationshipLimitMax);
}

// The handlers keep references to both services, which must outlive the router. The prefixes that
// serve_person and serve_collection cut off have to match the patterns given here.
void add_relationship_routes(Router& router, CatalogService& catalogs, UserStoreService& stores) {
  router.add("GET", "/relationships/location", [&catalogs, &stores](const Request& request) {
    return serve_location(catalogs, stores, request);
  });
  router.add("GET", "/relationships/people", [&catalogs, &stores](const Request& request) {
    return serve_people_pairs(catalogs, stores, request);
  });
  router.add("GET", "/relationships/similar", [&catalogs, &stores](const Request& request) {
    return serve_similar(catalogs, stores, request);
  });
  router.add("GET", "/relationships/person/{id}", [&catalogs, &stores](const Request& request) {
    return serve_person(catalogs, stores, request);
  });
  router.add("GET", "/relationships/collection/{id}",
             [&catalogs, &stores](const Request& request) {
               return serve_collection(catalogs, stores, request);
             });
}

}  // namespace lumatrove::server
