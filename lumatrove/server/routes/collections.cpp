// The collection routes.
#include "lumatrove/server/routes/collections.h"

#include <algorithm>
#include <filesystem>

#include "lumatrove/collections/collection_transfer.h"
#include "lumatrove/server/request_body.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/term_resolution/term_resolver.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"

namespace lumatrove::server {

namespace col = lumatrove::collections;
namespace cr = lumatrove::collection_resolution;

namespace {

// Lists, creates, edits, runs, exports and deletes saved collections, which live in a user store
// separate from the catalog. A handler takes the id from the path, reads the body where there is
// one, opens the store and works on the collection. Helpers signal errors by throwing HttpError,
// so the handlers read as the successful path alone. The catalog is consulted only to check file
// ids before they are stored and to resolve a collection into files. The routes hold both services
// by reference, so these must outlive the router.
constexpr const char* kPrefix = "/collections/";
constexpr std::int64_t kRunDefaultLimit = 500;
constexpr std::int64_t kRunMaxLimit = 5000;

// The suffix is the fixed text after the id and must match the route that calls this:
// "/collections/12/members" with "/members" leaves 12. Anything that is not an integer is a 400,
// not a 404.
std::int64_t path_id(const Request& request, std::string_view suffix = {}) {
  const auto id = parse_int_text(path_between(request.path, kPrefix, suffix));
  if (!id) throw HttpError(400, "Invalid collection id.");
  return *id;
}

// Serves two purposes: it turns an unknown id into a 404, and it reads a collection back after a
// write so the answer shows what was stored. The collection is moved out of the local optional to
// spare a copy.
col::Collection existing(col::CollectionStore& store, std::int64_t id) {
  auto c = col::get_collection(store, id);
  if (!c) throw HttpError(404, "Collection not found.");
  return std::move(*c);
}

// The body as an object: empty counts as {}.
Json body_object(const Request& request) {
  if (request.body.empty()) return Json::object();
  const Json body = parse_body_json(request.body);
  if (!body.is_object()) throw HttpError(400, "Body must be a JSON object.");
  return body;
}

// A member as text: a text as it is, a number or boolean written out, nothing when absent or null.
std::optional<std::string> text_member(const Json& body, const char* key) {
  // contains has to be tested first, since indexing a const Json with an absent key is undefined.
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  const Json& v = body[key];
  // Lists and objects are written out as JSON text too, so this never fails because of a member's
  // type.
  return v.is_string() ? v.get<std::string>() : util::dumps(v);
}

// The store's refusal of a name (or a position) as the 409 it stands for; of a collection that
// cannot be right (its kind, a folder chain that loops) as a 400.
template <typename Fn>
auto clash_as_conflict(Fn&& fn) {
  try {
    // The result of fn is handed through, so the same wrapper serves creating, which returns an
    // id, and updating.
    return fn();
  } catch (const col::InvalidCollectionError& e) {
    throw HttpError(400, e.what());
  } catch (const ValueError& e) {
    throw HttpError(409, e.what());
  }
}

// The name goes between the quotes unescaped, so callers must pass one without quotes or line
// breaks. Both build it from fixed text, one with a number added.
Response download(const Json& document, const std::string& filename) {
  util::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  Response response;
  response.status = 200;
  response.content_type = "application/json; charset=utf-8";
  response.body = util::dumps(document, options);
  response.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"" + filename + "\"");
  return response;
}

}  // namespace

// The resolvers are built for the given connection; serve_collection_run passes the same one it
// resolves with.
cr::Resolvers collection_resolvers(db::Connection& catalog) {
  return term_resolution::collection_resolvers(catalog);
}

Response serve_collections_list(UserStoreService& stores) {
  col::CollectionStore store = stores.open_collections();
  return json_response(200, col::sidebar(store).to_json());
}

// Everything that can be checked without the user store is checked first, so a refused request
// does not open it.
Response handle_collection_create(UserStoreService& stores, CatalogService& catalogs,
                                  const Request& request) {
  const Json body = body_object(request);
  col::NewCollection spec;
  // Trimmed before the test, so a name made only of spaces is refused as missing. The other texts
  // are taken as sent.
  spec.name = util::trim(text_member(body, "name").value_or(""));
  if (spec.name.empty()) throw HttpError(400, "\"name\" is required.");
  spec.query = text_member(body, "query").value_or("");
  spec.description = text_member(body, "description");
  spec.parent = text_member(body, "parent");
  if (body.contains("filters")) spec.filters = body["filters"];
  // A kind, view mode or sort order that is absent or null gets its default here, so the store is
  // handed a definite value for each.
  spec.kind = text_member(body, "kind").value_or(col::kKindDynamic);
  spec.view_mode = text_member(body, "view_mode").value_or("grid");
  spec.sort_order = text_member(body, "sort_order").value_or("relevance");
  spec.icon = text_member(body, "icon");
  spec.pinned = body.contains("pinned") && truth_value(body["pinned"]);
  if (body.contains("file_ids")) spec.file_ids = body["file_ids"];
  // Compared after normalizing, as the store may accept other spellings of the kind. Only a static
  // collection has its file ids checked here, and the reader is released at the end of the block,
  // before the store opens.
  if (col::normalize_kind(spec.kind) == col::kKindStatic) {
    auto reader = catalogs.catalog()->reader();
    require_catalogued_file_ids(reader.conn(), spec.file_ids);
  }
  col::CollectionStore store = stores.open_collections();
  const std::int64_t id = clash_as_conflict([&] { return col::create_collection(store, spec); });
  // Read back so that the answer carries the name and kind as stored and not as sent.
  const col::Collection made = existing(store, id);
  Json out = Json::object();
  out["id"] = id;
  out["name"] = made.name;
  out["kind"] = made.kind;
  return json_response(201, out);
}

Response serve_collection_detail(UserStoreService& stores, const Request& request) {
  const std::int64_t id = path_id(request);
  col::CollectionStore store = stores.open_collections();
  return json_response(200, existing(store, id).to_json());
}

// Applies a partial edit: a member that is absent leaves its field unset in the edit. For texts,
// filters and position an explicit null counts as absent, so it cannot be used to clear a field.
Response handle_collection_update(UserStoreService& stores, const Request& request) {
  const std::int64_t id = path_id(request);
  const Json body = body_object(request);
  col::CollectionEdit edit;
  edit.name = text_member(body, "name");
  edit.query = text_member(body, "query");
  edit.description = text_member(body, "description");
  edit.parent = text_member(body, "parent");
  if (body.contains("filters") && !body["filters"].is_null()) edit.filters = body["filters"];
  edit.view_mode = text_member(body, "view_mode");
  edit.sort_order = text_member(body, "sort_order");
  edit.icon = text_member(body, "icon");
  if (body.contains("position") && !body["position"].is_null()) edit.position = body["position"];
  // Unlike the members above, an explicit null is not skipped here but goes through truth_value.
  if (body.contains("pinned")) edit.pinned = truth_value(body["pinned"]);
  col::CollectionStore store = stores.open_collections();
  // The result is dropped; the call is there to answer 404 before any change is tried.
  existing(store, id);
  clash_as_conflict([&] { return col::update_collection(store, id, edit); });
  return json_response(200, existing(store, id).to_json());
}

// One request may both add and remove. Adding comes first, so an id named in both lists is added
// and then removed.
Response handle_collection_members(UserStoreService& stores, CatalogService& catalogs,
                                   const Request& request) {
  const std::int64_t id = path_id(request, "/members");
  const Json body = body_object(request);
  col::CollectionStore store = stores.open_collections();
  existing(store, id);
  // The check runs before either write, so a refused list of additions leaves the removals undone
  // as well.
  if (body.contains("add")) {
    auto reader = catalogs.catalog()->reader();
    require_catalogued_file_ids(reader.conn(), body["add"]);
  }
  if (body.contains("add")) col::add_members(store, id, body["add"]);
  if (body.contains("remove")) col::remove_members(store, id, body["remove"]);
  const col::Collection after = existing(store, id);
  Json out = Json::object();
  out["id"] = id;
  // Counted after both changes. Members recorded under another catalog are reported by a separate
  // number, and only when there are some.
  out["member_count"] = static_cast<std::int64_t>(col::member_file_ids(store, id).size());
  if (after.other_catalog_member_count > 0) {
    out["other_catalog_members"] = after.other_catalog_member_count;
  }
  return json_response(200, out);
}

Response handle_collection_delete(UserStoreService& stores, const Request& request) {
  const std::int64_t id = path_id(request);
  col::CollectionStore store = stores.open_collections();
  // This copy is kept because the answer names the collection after its row is gone.
  const col::Collection c = existing(store, id);
  // Must come before the delete call; an unknown id has already been answered with a 404 by then.
  if (c.is_builtin) throw HttpError(403, "Built-in collections cannot be deleted.");
  // A row that went between the look-up and the delete is a failure, never a success.
  if (!col::delete_collection(store, id)) throw HttpError(500, "Delete failed.");
  Json out = Json::object();
  out["deleted"] = id;
  out["name"] = c.name;
  return json_response(200, out);
}

// Resolves the collection to file ids, cuts the list to the limit and describes what is left in
// rows.
Response serve_collection_run(UserStoreService& stores, CatalogService& catalogs,
                              const Request& request) {
  const std::int64_t id = path_id(request, "/results");
  const auto raw = request.param("limit");
  // A limit that is no integer falls back to the default, and others are pulled into range: 0
  // becomes 1 and 9000 becomes 5000.
  const std::int64_t limit = std::clamp<std::int64_t>(
      raw ? parse_int_text(*raw).value_or(kRunDefaultLimit) : kRunDefaultLimit, 1,
      kRunMaxLimit);
  col::CollectionStore store = stores.open_collections();
  const col::Collection c = existing(store, id);
  auto reader = catalogs.catalog()->reader();
  cr::Resolution resolved = cr::resolve_file_ids(store, reader.conn(), c,
                                                 collection_resolvers(reader.conn()));
  std::vector<std::int64_t> ids = std::move(resolved.file_ids);
  // Sorting before the cut makes it repeatable: ids 9, 2 and 5 with a limit of 2 give 2 and 5,
  // whatever order they were resolved in.
  std::sort(ids.begin(), ids.end());
  if (static_cast<std::int64_t>(ids.size()) > limit) ids.resize(static_cast<std::size_t>(limit));
  // Facts are fetched only for the ids that remain. An id without facts is skipped below and not
  // replaced by a later one, so the count can be lower than the limit.
  const auto facts = fetch_unified_file_meta(reader.conn(), ids);
  Json rows = Json::array();
  for (const std::int64_t fid : ids) {
    const auto it = facts.find(fid);
    if (it == facts.end()) continue;  // a member the catalog no longer holds
    const Json path = fact_or_null(facts, fid, "file_path");
    const std::string path_text = path.is_string() ? path.get<std::string>() : std::string();
    // The path is split by the rules of the system the server runs on. With no path at all, the
    // file id stands in for the name.
    const std::string last = std::filesystem::path(path_text).filename().string();
    Json item = Json::object();
    item["file_id"] = fid;
    item["filename"] = path_text.empty() ? std::to_string(fid) : last;
    item["path"] = path;
    // Rows come in id order and not by relevance, so both scores are null.
    item["score"] = nullptr;
    item["score_pct"] = nullptr;
    item["matched_sources"] = Json::array({"collection"});
    item["explanations"] = Json::array();
    const Json mime = fact_or_null(facts, fid, "mime_type");
    item["mime_type"] = mime;
    const Json size = fact_or_null(facts, fid, "size_bytes");
    // An unknown size is given as 0, so this field is a number even when the fact is null.
    item["size_bytes"] = size.is_null() ? Json(0) : size;
    item["thumbnail_url"] = unified_thumb(fid, mime);
    for (const char* key :
         {"repo_display_name", "repo_root_path", "repo_location", "repository_status"}) {
      item[key] = fact_or_null(facts, fid, key);
    }
    rows.push_back(std::move(item));
  }
  Json out = Json::object();
  // Taken before rows is moved into the answer.
  const std::size_t count = rows.size();
  out["collection_id"] = id;
  out["collection_name"] = c.name;
  out["kind"] = c.kind;
  out["query"] = c.query;
  out["results"] = std::move(rows);
  out["count"] = count;
  out["elapsed_ms"] = 0.0;
  // Ids recorded under another catalog were left out: the page tells the user.
  out["other_catalog"] = resolved.other_catalog;
  return json_response(200, out);
}

// Needs no separate look-up, since an empty definition already tells that the collection is
// unknown.
Response serve_collection_export(UserStoreService& stores, const Request& request) {
  const std::int64_t id = path_id(request, "/export");
  col::CollectionStore store = stores.open_collections();
  const auto definition = col::export_definition(store, id);
  if (!definition) throw HttpError(404, "Collection not found.");
  return download(*definition, "collection_" + std::to_string(id) + ".json");
}

Response serve_collections_export_all(UserStoreService& stores) {
  col::CollectionStore store = stores.open_collections();
  return download(col::export_all(store), "collections.json");
}

// "/collections/export" and the longer patterns are added ahead of "/collections/{id}". With a
// router that takes the first match, the reverse order would send "export" to path_id and end in a
// 400.
void add_collection_get_routes(Router& router, UserStoreService& stores, CatalogService& catalogs) {
  router.add("GET", "/collections",
             [&stores](const Request&) { return serve_collections_list(stores); });
  router.add("GET", "/collections/export",
             [&stores](const Request&) { return serve_collections_export_all(stores); });
  router.add("GET", "/collections/{id}/results", [&stores, &catalogs](const Request& request) {
    return serve_collection_run(stores, catalogs, request);
  });
  router.add("GET", "/collections/{id}/export", [&stores](const Request& request) {
    return serve_collection_export(stores, request);
  });
  router.add("GET", "/collections/{id}", [&stores](const Request& request) {
    return serve_collection_detail(stores, request);
  });
}

// Creating and changing members need the catalog to check file ids; a plain update does not touch
// members and takes only the store.
void add_collection_post_routes(Router& router, UserStoreService& stores,
                                CatalogService& catalogs) {
  router.add("POST", "/collections", [&stores, &catalogs](const Request& request) {
    return handle_collection_create(stores, catalogs, request);
  });
  router.add("POST", "/collections/{id}/members", [&stores, &catalogs](const Request& request) {
    return handle_collection_members(stores, catalogs, request);
  });
  router.add("POST", "/collections/{id}", [&stores](const Request& request) {
    return handle_collection_update(stores, request);
  });
}

void add_collection_delete_routes(Router& router, UserStoreService& stores) {
  router.add("DELETE", "/collections/{id}", [&stores](const Request& request) {
    return handle_collection_delete(stores, request);
  });
}

}  // namespace lumatrove::server
