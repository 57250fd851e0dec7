// The stored timeline-event routes.
#include "lumatrove/server/routes/timeline.h"

#include <algorithm>

#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/timeline/grouper.h"
#include "lumatrove/timeline/timeline_store.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"

namespace lumatrove::server {

namespace {

// Serves the stored timeline events: listing, one event, its files, rebuilding and deleting. The
// handlers read their path and query before taking a catalog handle, so a malformed id gives 400
// without touching the catalog, and an unknown one then gives 404 through no_event. Lookups use a
// reader, while deleting and the last step of a rebuild take the writer. Paging is shared by the
// two routes that return lists.
constexpr const char* kPrefix = "/timeline/";
constexpr std::int64_t kListDefaultLimit = 200;
constexpr std::int64_t kFilesDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 1000;

// The event id of the path, or HttpError 400 "Invalid event id: '<text>'".
std::int64_t event_id(const Request& request, std::string_view suffix = {}) {
  // For "/timeline/12/files" with the suffix "/files" the text is "12".
  const std::string text = path_between(request.path, kPrefix, suffix);
  const auto id = parse_int_text(text);
  if (!id) throw HttpError(400, "Invalid event id: " + util::py_repr(text));
  return *id;
}

// Declared as not returning, so callers can use the looked-up event right after the check without
// another branch.
[[noreturn]] void no_event(std::int64_t id) {
  throw HttpError(404, "No timeline event with id " + std::to_string(id));
}

// As built by paging, the limit lies in 1..1000 and the offset is not negative. The fallback
// returns `default_limit` unclamped, so a new default has to lie in that range itself.
struct Paging {
  std::int64_t limit;
  std::int64_t offset;
};

// limit clamped to 1..1000 and offset to at least 0; both defaults when either is not a whole
// number.
Paging paging(const Request& request, std::int64_t default_limit) {
  const auto raw_limit = request.param("limit");
  const auto raw_offset = request.param("offset");
  const auto limit = raw_limit ? parse_int_text(*raw_limit) : std::optional<std::int64_t>();
  const auto offset = raw_offset ? parse_int_text(*raw_offset) : std::optional<std::int64_t>();
  // An absent value and an unreadable one both parse to nothing, so the raw texts are tested as
  // well. "limit=50&offset=x" therefore gives the default limit and offset 0, not 50.
  if ((raw_limit && !limit) || (raw_offset && !offset)) return {default_limit, 0};
  // A limit of 5000 becomes 1000, 0 becomes 1, and an offset of -3 becomes 0.
  return {std::clamp<std::int64_t>(limit.value_or(default_limit), 1, kMaxLimit),
          std::max<std::int64_t>(offset.value_or(0), 0)};
}

}  // namespace

Response serve_timeline_list(CatalogService& catalogs, const Request& request) {
  db::TimelineEventFilter filter;
  filter.confidence = request.param("confidence");
  // Without the parameter the filter stays unset. After trimming, "0", "false" and "no" in lower
  // case mean false, and other text means true.
  if (const auto raw = request.param("is_auto")) {
    const std::string value = util::trim(*raw);
    filter.is_auto = !(value == "0" || value == "false" || value == "no");
  }
  const Paging page = paging(request, kListDefaultLimit);
  filter.limit = page.limit;
  filter.offset = page.offset;
  auto reader = catalogs.catalog()->reader();
  Json events = Json::array();
  for (const db::TimelineEvent& e : timeline::timeline_events(reader.conn(), filter)) {
    events.push_back(timeline::event_json(e));
  }
  Json out = Json::object();
  out["events"] = std::move(events);
  // Counted without the filter or the page: with 500 stored events and a limit of 200 this is 500.
  out["count"] = timeline::count_timeline_events(reader.conn());
  return json_response(200, out);
}

Response serve_timeline_event_detail(CatalogService& catalogs, const Request& request) {
  const std::int64_t id = event_id(request);
  auto reader = catalogs.catalog()->reader();
  const auto summary = timeline::event_summary(reader.conn(), id);
  if (!summary) no_event(id);
  Json out = Json::object();
  out["event"] = timeline::event_json(*summary);
  return json_response(200, out);
}

Response serve_timeline_event_files(CatalogService& catalogs, const Request& request) {
  const std::int64_t id = event_id(request, "/files");
  const Paging page = paging(request, kFilesDefaultLimit);
  auto reader = catalogs.catalog()->reader();
  // Looked up before the files, so an unknown event gives 404 instead of an empty list; its stored
  // count is also needed below.
  const auto summary = timeline::event_summary(reader.conn(), id);
  if (!summary) no_event(id);
  Json files = Json::array();
  for (const db::TimelineEventFile& f :
       timeline::event_files(reader.conn(), id, page.limit, page.offset)) {
    Json item = timeline::event_file_json(f);
    // The link is built from the file's id; the stored thumbnail path only decides whether there
    // is one and is not used in the link.
    item["thumbnail_url"] =
        f.thumbnail_path ? Json("/thumbnail/" + std::to_string(f.id)) : Json(nullptr);
    files.push_back(std::move(item));
  }
  Json out = Json::object();
  out["event_id"] = id;
  out["files"] = std::move(files);
  // The event's own total, not the size of this page: an event of 250 files shows 250 even when
  // 100 are returned.
  out["count"] = summary->event.file_count;
  return json_response(200, out);
}

Response handle_timeline_rebuild(CatalogService& catalogs) {
  // Held for the whole rebuild, so events detected in one catalog are written back to that same
  // catalog even if the server switches to another meanwhile.
  const auto handles = catalogs.catalog();
  // Detection only reads: it runs on a reader, so the writer is held just for the replacement.
  std::vector<timeline::RawEvent> detected;
  {
    // The inner block ends the reader's life before the writer is requested, so the two are not
    // held together.
    auto reader = handles->reader();
    detected = timeline::build_timeline_events(reader.conn());
  }
  auto writer = handles->writer();
  // The callback ignores the connection it is given and moves the detected events out. It can
  // supply them only once, as a second call would find the vector moved from.
  const std::int64_t created = timeline::rebuild_timeline(
      writer.conn(), [&detected](db::Connection&) { return std::move(detected); });
  Json out = Json::object();
  out["events_created"] = created;
  return json_response(200, out);
}

Response handle_timeline_event_delete(CatalogService& catalogs, const Request& request) {
  const std::int64_t id = event_id(request);
  // Taken after the id is parsed, so a malformed id does not occupy the writer.
  auto writer = catalogs.catalog()->writer();
  // A false result means that no event was deleted, so repeating a successful delete answers 404.
  if (!timeline::delete_timeline_event(writer.conn(), id)) no_event(id);
  Json out = Json::object();
  out["deleted"] = true;
  return json_response(200, out);
}

// The handlers here and in the two functions below hold a reference to `catalogs`, which must
// outlive the router. They ask it for the current catalog on each request, so they follow a switch
// without being registered again.
void add_timeline_get_routes(Router& router, CatalogService& catalogs) {
  router.add("GET", "/timeline", [&catalogs](const Request& request) {
    return serve_timeline_list(catalogs, request);
  });
  router.add("GET", "/timeline/{id}/files", [&catalogs](const Request& request) {
    return serve_timeline_event_files(catalogs, request);
  });
  router.add("GET", "/timeline/{id}", [&catalogs](const Request& request) {
    return serve_timeline_event_detail(catalogs, request);
  });
}

void add_timeline_post_routes(Router& router, CatalogService& catalogs) {
  router.add("POST", "/timeline/rebuild",
             [&catalogs](const Request&) { return handle_timeline_rebuild(catalogs); });
}

void add_timeline_delete_routes(Router& router, CatalogService& catalogs) {
  router.add("DELETE", "/timeline/{id}", [&catalogs](const Request& request) {
    return handle_timeline_event_delete(catalogs, request);
  });
}

}  // namespace lumatrove::server
