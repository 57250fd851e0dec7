// The reconstructed-event routes.
#include "lumatrove/server/routes/events.h"

#include <algorithm>
#include <memory>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/events/reconstruction.h"
#include "lumatrove/server/event_cache.h"
#include "lumatrove/server/request_body.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/server/routes/graph_conns.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"

namespace lumatrove::server {

namespace {

// Answers questions about reconstructed events and can turn one event's files into a static
// collection. Each handler reads its parameters first, then opens an EventView, which joins the
// store connections with the shared event list from the process's cache. Lookups and listings run
// over that list, and the JSON gains thumbnail URLs on the way out. The POST handler follows the
// same path but also needs the collections store, where it writes the new collection.
constexpr const char* kPrefix = "/events/";
constexpr std::int64_t kMaxLimit = 500;

// The `limit` parameter, the default when absent or not a whole number, within 1..500.
std::int64_t rel_limit(const Request& request, std::int64_t fallback) {
  std::int64_t limit = fallback;
  // Out-of-range numbers are pulled in rather than refused: "0" becomes 1, "9999" becomes 500, and
  // "abc" gives the fallback. The fallback passes through the same clamp.
  if (const auto raw = request.param("limit")) limit = parse_int_text(*raw).value_or(fallback);
  return std::clamp<std::int64_t>(limit, 1, kMaxLimit);
}

std::string event_id_of(const Request& request, std::string_view suffix = {}) {
  // Cuts the id out of the raw path: "/events/ev1/files" with the suffix "/files" gives "ev1". The
  // suffix must match the route the handler is registered under.
  return util::trim(path_between(request.path, kPrefix, suffix));
}

Json representative_thumb(const events::EventRecord& ev) {
  // An event without a representative file gets a JSON null, so the key is still present; file 42
  // gives "/thumbnail/42".
  if (!ev.representative_file_id) return nullptr;
  return "/thumbnail/" + std::to_string(*ev.representative_file_id);
}

Json thumb_summary(const events::EventRecord& ev) {
  Json out = ev.summary_json();
  out["representative_thumbnail_url"] = representative_thumb(ev);
  return out;
}

Json related_json(const std::vector<events::RelatedEvent>& related) {
  Json out = Json::array();
  for (const events::RelatedEvent& r : related) {
    Json entry = r.to_json();
    // The thumbnail comes from the event record behind the entry, so r.event must point to a live
    // record here.
    entry["representative_thumbnail_url"] = representative_thumb(*r.event);
    out.push_back(std::move(entry));
  }
  return out;
}

Json file_json(const events::EventFile& file) {
  Json out = file.to_json();
  // The MIME type is taken from the JSON just built, so this depends on to_json using the key
  // "mime_type".
  out["thumbnail_url"] = unified_thumb(file.file_id, out["mime_type"]);
  return out;
}

// The opened stores and the events over them; 500 "Catalog unavailable." without the catalog.
struct EventView {
  // Keep the view alive until the answer is built. The shared pointer holds the event list in
  // memory while handlers use references into it, even if the cache lets go of its own copy.
  GraphConns conns;
  std::shared_ptr<const events::Events> events;
};
EventView open_view(CatalogService& catalogs, UserStoreService& stores) {
  EventView view{open_graph_conns(catalogs, &stores), nullptr};
  // Checked before the cache is asked, so the cache is not called without a catalog. The
  // collections store is not checked here, since just the POST handler needs it.
  if (!view.conns.catalog) throw HttpError(500, kCatalogUnavailable);
  view.events = event_cache().events(view.conns, catalogs.db_path());
  return view;
}

// Scans the list and returns a reference into it, so the result is valid only as long as the
// caller's event list. An id that matches no record ends in a 404.
const events::EventRecord& existing(const events::Events& all, const std::string& id) {
  for (const events::EventRecord& ev : all) {
    if (ev.event_id == id) return ev;
  }
  throw HttpError(404, kEventNotFound);
}

}  // namespace

Response serve_events_list(CatalogService& catalogs, UserStoreService& stores,
                           const Request& request) {
  const std::int64_t limit = rel_limit(request, events::kDefaultEventLimit);
  std::optional<std::string> min_confidence;
  if (const auto raw = request.param("min_confidence")) {
    // Trimmed and lower-cased, so " High " becomes "high". The word is not checked here; its
    // meaning is left to list_events. An absent parameter stays empty.
    min_confidence = util::to_lower_ascii(util::trim(*raw));
  }
  const EventView view = open_view(catalogs, stores);
  Json list = Json::array();
  for (const events::EventRecord* ev : events::list_events(*view.events, limit, min_confidence)) {
    list.push_back(thumb_summary(*ev));
  }
  Json out = Json::object();
  // The size is taken before the move, because the moved-from array no longer holds the entries.
  // It counts the events in this answer, not those in the whole catalog.
  const std::size_t count = list.size();
  out["events"] = std::move(list);
  out["count"] = count;
  return json_response(200, out);
}

Response serve_events_timeline(CatalogService& catalogs, UserStoreService& stores,
                               const Request& request) {
  const std::int64_t limit = rel_limit(request, events::kDefaultEventLimit);
  const EventView view = open_view(catalogs, stores);
  Json months = Json::array();
  for (const events::EventMonth& month : events::events_by_month(*view.events, limit)) {
    Json entry = month.to_json();
    // The month's JSON array and month.events are walked side by side, so to_json must write the
    // events in the same order and number. The index starts again at 0 for each month.
    std::size_t i = 0;
    for (Json& summary : entry["events"]) {
      summary["representative_thumbnail_url"] = representative_thumb(*month.events[i++]);
    }
    months.push_back(std::move(entry));
  }
  Json out = Json::object();
  const std::size_t count = months.size();
  out["months"] = std::move(months);
  // Counts months, not the events inside them.
  out["count"] = count;
  return json_response(200, out);
}

Response serve_event_detail(CatalogService& catalogs, UserStoreService& stores,
                            const Request& request) {
  const std::string id = event_id_of(request);
  // A blank id is refused before any store is opened. The sub-routes have no such check and pass
  // the id on to their lookup.
  if (id.empty()) throw HttpError(400, "Invalid event id.");
  EventView view = open_view(catalogs, stores);
  const auto detail = events::get_event(*view.conns.catalog_conn(), *view.events, id);
  if (!detail) throw HttpError(404, kEventNotFound);
  Json out = detail->to_json();
  Json files = Json::array();
  for (const events::EventFile& f : detail->files) files.push_back(file_json(f));
  // The three assignments from here replace what to_json may have put under the same keys with
  // versions that carry thumbnail URLs.
  out["files"] = std::move(files);
  out["related"] = related_json(detail->related);
  out["representative_thumbnail_url"] = representative_thumb(*detail->event);
  return json_response(200, out);
}

Response serve_event_files(CatalogService& catalogs, UserStoreService& stores,
                           const Request& request) {
  const std::string id = event_id_of(request, "/files");
  EventView view = open_view(catalogs, stores);
  const auto detail = events::get_event(*view.conns.catalog_conn(), *view.events, id);
  if (!detail) throw HttpError(404, kEventNotFound);
  Json files = Json::array();
  for (const events::EventFile& f : detail->files) files.push_back(file_json(f));
  Json out = Json::object();
  out["event_id"] = detail->event->event_id;
  out["title"] = detail->event->title;
  const std::size_t count = files.size();
  out["files"] = std::move(files);
  out["count"] = count;
  return json_response(200, out);
}

Response serve_event_related(CatalogService& catalogs, UserStoreService& stores,
                             const Request& request) {
  const std::string id = event_id_of(request, "/related");
  const std::int64_t limit = rel_limit(request, events::kDefaultRelatedLimit);
  const EventView view = open_view(catalogs, stores);
  // Looked up first so that an unknown id gives a 404 and not an empty list of related events.
  const events::EventRecord& ev = existing(*view.events, id);
  Json related = related_json(events::related_events(*view.events, ev.event_id, limit));
  Json out = Json::object();
  out["event_id"] = ev.event_id;
  const std::size_t count = related.size();
  out["related"] = std::move(related);
  out["count"] = count;
  return json_response(200, out);
}

Response handle_event_create_collection(CatalogService& catalogs, UserStoreService& stores,
                                        const Request& request) {
  const std::string id = event_id_of(request, "/collection");
  Json body = Json::object();
  // An empty or blank body is allowed and means "use the event's title". Anything else must parse
  // as a JSON object.
  if (!util::trim(request.body).empty()) {
    // Any other value is the caller's mistake as much as broken text is.
    body = parse_object_body(request.body);
  }
  EventView view = open_view(catalogs, stores);
  if (!view.conns.collections) throw HttpError(500, kCollectionsUnavailable);
  const events::EventRecord& ev = existing(*view.events, id);
  std::vector<std::int64_t> ids = ev.file_ids;
  // unique removes only neighbouring duplicates, so the sort has to come first: 7, 3, 7 becomes 3,
  // 7, 7 and then 3, 7, with a member count of 2.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto given = body.find("name");
  // A missing name or one that is not a string falls back to the title. A blank string counts as
  // given, so "  " does not fall back and is refused with 400, as is a blank title.
  const std::string name = util::trim(given != body.end() && given->is_string()
                                          ? given->get<std::string>()
                                          : ev.title);
  if (name.empty()) throw HttpError(400, "Collection name is required.");
  collections::NewCollection spec;
  spec.name = name;
  spec.kind = collections::kKindStatic;
  spec.description = "Created from event " + ev.event_id + ".";
  spec.file_ids = ids;
  collections::CollectionStore& store = *view.conns.collections;
  std::int64_t made = 0;
  try {
    made = collections::create_collection(store, spec);
  } catch (const ValueError& e) {
    // The store's ValueError becomes a 409 with its own text; other exceptions pass through.
    throw HttpError(409, e.what());
  }
  const auto stored = collections::get_collection(store, made);
  Json out = Json::object();
  out["collection_id"] = made;
  // The name is read back so the answer shows what was stored; the requested name stands in if the
  // read finds nothing.
  out["name"] = stored ? stored->name : name;
  out["member_count"] = ids.size();
  out["event_id"] = ev.event_id;
  return json_response(200, out);
}

void add_event_get_routes(Router& router, CatalogService& catalogs, UserStoreService& stores) {
  router.add("GET", "/events", [&catalogs, &stores](const Request& request) {
    return serve_events_list(catalogs, stores, request);
  });
  // The word "timeline" would also fit {id}, which is why the fixed path is registered ahead of
  // the id routes.
  router.add("GET", "/events/timeline", [&catalogs, &stores](const Request& request) {
    return serve_events_timeline(catalogs, stores, request);
  });
  router.add("GET", "/events/{id}/files", [&catalogs, &stores](const Request& request) {
    return serve_event_files(catalogs, stores, request);
  });
  router.add("GET", "/events/{id}/related", [&catalogs, &stores](const Request& request) {
    return serve_event_related(catalogs, stores, request);
  });
  router.add("GET", "/events/{id}", [&catalogs, &stores](const Request& request) {
    return serve_event_detail(catalogs, stores, request);
  });
}

void add_event_post_routes(Router& router, CatalogService& catalogs, UserStoreService& stores) {
  router.add("POST", "/events/{id}/collection", [&catalogs, &stores](const Request& request) {
    return handle_event_create_collection(catalogs, stores, request);
  });
}

}  // namespace lumatrove::server
