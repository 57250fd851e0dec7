// The people, face-scan and people-tag routes.
#include "lumatrove/server/routes/people.h"

#include <filesystem>

#include "lumatrove/db/collection_queries.h"
#include "lumatrove/db/vision_queries.h"
#include "lumatrove/people/face_store.h"
#include "lumatrove/people/people_tags.h"
#include "lumatrove/server/http.h"
#include "lumatrove/server/request_body.h"
#include "lumatrove/server/routes/route_ids.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

namespace {

// Answers the HTTP routes for face clusters, face scans and people tagged on files, turning store
// rows into JSON. The two add_ functions at the end bind paths to the handlers; a handler checks
// its id and body before it opens a store. Clusters and tags sit in separate stores that both
// refer to catalog file ids, so handlers that read or write them by file compare the store's
// catalog with the current one. Refusals leave either as a returned error response or as a thrown
// HttpError. file_people_members instead reports trouble inside its result, so a store failure
// does not fail its caller.
const logging::Logger& log() {
  // A function-local static is built on first use and only once, even when several threads arrive
  // together.
  static const logging::Logger logger = logging::get_logger("server.people");
  return logger;
}

constexpr const char* kInvalidPerson = "Invalid person id.";
constexpr const char* kPersonNotFound = "Person not found.";

// The body as a JSON object: empty counts as {}; text that does not parse and JSON that is not an
// object are the caller's mistakes, answered 400.
Json body_object(const Request& request) {
  if (request.body.empty()) return Json::object();
  const Json body = parse_body_json(request.body);
  if (!body.is_object()) throw HttpError(400, "Body must be a JSON object.");
  return body;
}

// Id 42 gives "/thumbnail/42"; no id gives JSON null, so the key stays in the answer either way.
Json thumbnail_url(const std::optional<std::int64_t>& file_id) {
  if (!file_id) return nullptr;
  return "/thumbnail/" + std::to_string(*file_id);
}

// The identity comes from the database path through the same function file_people_members uses, so
// both compare stores in the same way.
std::string catalog_identity(const CatalogService& catalogs) {
  return people::catalog_identity_of(catalogs.db_path());
}

// Throws rather than returns, so a handler can call it as a plain statement between opening the
// store and its first query. File ids recorded for another catalog would name unrelated files in
// this one.
void refuse_other_catalog(db::Connection& conn, const std::string& identity, const char* message) {
  if (people::belongs_to_other_catalog(conn, identity)) {
    throw HttpError(409, message, std::string(kOtherCatalogCode));
  }
}

// Trims and lower-cases the request's "sort" and accepts it only if it is in kValidSorts, so " ABC
// " is compared as "abc". The result is both used for the query and echoed in the answer, which
// tells the page what was really applied.
std::string applied_sort(const Request& request) {
  const std::string asked = util::to_lower_ascii(util::trim(request.param("sort").value_or("")));
  for (const char* sort : people::kValidSorts) {
    if (asked == sort) return asked;
  }
  // A missing or unknown sort is not an error: the first entry is the default, so the order of
  // kValidSorts matters and the list must not be empty.
  return people::kValidSorts.front();
}

// The representative's face box and the photo's stored size, so the page can show the face cut
// out of the thumbnail: {"x", "y", "w", "h", "image_width", "image_height"} (sizes null when the
// catalog has none), or null without a box.
Json representative_face(db::Connection& faces, std::int64_t cluster_id,
                         const std::optional<std::int64_t>& file_id,
                         const std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>& sizes) {
  if (!file_id) return nullptr;
  const auto box = people::face_box_in_file(faces, cluster_id, *file_id);
  if (!box) return nullptr;
  Row out = Row::object();
  out["x"] = box->x;
  out["y"] = box->y;
  out["w"] = box->w;
  out["h"] = box->h;
  // photo_sizes returns an empty map when its read fails; the lookup then misses, and the box
  // still goes out with null sizes.
  const auto it = sizes.find(*file_id);
  out["image_width"] = it == sizes.end() ? Json(nullptr) : Json(it->second.first);
  out["image_height"] = it == sizes.end() ? Json(nullptr) : Json(it->second.second);
  return out;
}

// Best effort: any standard exception from the catalog read is logged and becomes an empty map, so
// the people list is still served when sizes cannot be read.
std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> photo_sizes(
    CatalogService& catalogs, const std::vector<std::int64_t>& ids) {
  // With no ids the catalog is not touched at all.
  if (ids.empty()) return {};
  try {
    ReadHandle read = catalogs.catalog()->reader();
    return db::image_dimensions(read.conn(), ids);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "people: photo sizes", "faces shown uncut");
    return {};
  }
}

// A store of another catalog is not refused here as it is in serve_person_detail: the answer is
// still 200, with an empty list plus "code" and "notice" for the page to show.
Response serve_people(CatalogService& catalogs, const Request& request) {
  const std::string sort = applied_sort(request);
  db::Connection conn = people::open_faces_db();
  Row out = Row::object();
  out["sort"] = sort;
  Json list = Json::array();
  const bool other = people::belongs_to_other_catalog(conn, catalog_identity(catalogs));
  if (!other) {
    const auto clusters = people::list_clusters(conn, sort);
    std::vector<std::int64_t> ids;
    for (const auto& summary : clusters) {
      // Ids are gathered first so that one query fetches all the sizes. A cluster without a
      // representative adds no id but is still listed below, with null thumbnail and face.
      if (summary.representative_file_id) ids.push_back(*summary.representative_file_id);
    }
    const auto sizes = photo_sizes(catalogs, ids);
    for (const auto& summary : clusters) {
      Row person = summary.to_json();
      person["thumbnail_url"] = thumbnail_url(summary.representative_file_id);
      person["representative_face"] =
          representative_face(conn, summary.cluster_id, summary.representative_file_id, sizes);
      list.push_back(std::move(person));
    }
  }
  // The size has to be taken before the next line moves the list away.
  out["count"] = list.size();
  out["people"] = std::move(list);
  if (other) {
    out["code"] = kOtherCatalogCode;
    out["notice"] = kFacesOtherCatalogMessage;
  }
  // `count` after `people`, as the list's readers expect.
  Row ordered = Row::object();
  // Only the keys named here reach the client, so a new member of the answer must be added to this
  // list too. "code" and "notice" are skipped when they were not set.
  for (const char* key : {"sort", "people", "count", "code", "notice"}) {
    if (out.contains(key)) ordered[key] = out[key];
  }
  return json_response(200, ordered);
}

// The id is parsed before the store is opened: bad text gives 400, a store of another catalog 409,
// and an id with no cluster 404.
Response serve_person_detail(CatalogService& catalogs, const std::string& id_text) {
  const auto id = parse_route_id(id_text);
  if (!id) return error_response(400, kInvalidPerson);
  db::Connection conn = people::open_faces_db();
  refuse_other_catalog(conn, catalog_identity(catalogs), kFacesOtherCatalogMessage);
  const auto detail = people::get_cluster_detail(conn, *id);
  if (!detail) return error_response(404, kPersonNotFound);
  Row out = detail->to_json();
  // Iterates by reference so each URL is added to the entry inside the answer itself; every entry
  // must carry an integer "file_id", or get throws.
  for (auto& file : out["files"]) {
    file["thumbnail_url"] = thumbnail_url(file["file_id"].get<std::int64_t>());
  }
  out["thumbnail_url"] = thumbnail_url(detail->representative_file_id);
  return json_response(200, out);
}

Response handle_person_name(CatalogService& catalogs, const std::string& id_text,
                            const Request& request) {
  const auto id = parse_route_id(id_text);
  if (!id) return error_response(400, kInvalidPerson);
  const Json body = body_object(request);
  std::optional<std::string> name;
  // A missing, null or non-string name is not refused; it leaves the optional empty, and
  // assign_name is called with no name.
  if (body.contains("name") && body["name"].is_string()) name = body["name"].get<std::string>();
  db::Connection conn = people::open_faces_db();
  refuse_other_catalog(conn, catalog_identity(catalogs), kFacesOtherCatalogMessage);
  if (!people::assign_name(conn, *id, name)) return error_response(404, kPersonNotFound);
  // Reads the row back after the write, so the answer shows the name as stored rather than as
  // sent. The display name is worked out from that row's name and its unknown_seq.
  const auto row = people::get_cluster_row(conn, *id);
  if (!row) return error_response(404, kPersonNotFound);
  Row out = Row::object();
  out["cluster_id"] = row->id;
  out["name"] = row->name ? Json(*row->name) : Json(nullptr);
  out["display_name"] = people::display_name_for(row->name, row->unknown_seq);
  return json_response(200, out);
}

Row face_scan_status(FaceService& faces) {
  Row out = faces.manager()->status().to_json();
  out["enabled"] = faces.face_recognition_enabled();
  return out;
}

// Checks run from the most basic to the most specific: no manager is 503, missing consent is 409
// "consent-required", and only then is a start tried.
Response handle_face_scan_start(FaceService& faces) {
  const auto& manager = faces.manager();
  if (!manager) return error_response(503, "face scanning unavailable");
  if (!faces.face_recognition_enabled()) {
    return error_response(
        409, "Face recognition is off. Enable it first \u2014 everything stays on this computer.",
        "consent-required");
  }
  if (manager->start()) {
    Row out = Row::object();
    out["ok"] = true;
    out["started"] = true;
    return json_response(200, out);
  }
  // A refused start does not say why, so the status is read to tell a scan already running
  // ("busy") from one that could not start ("unavailable").
  const auto status = manager->status();
  if (status.state == "running") return error_response(409, "a face scan is already running", "busy");
  return error_response(409, status.error.value_or("the face scan could not start"),
                        "unavailable");
}

Response handle_face_consent(FaceService& faces, const Request& request) {
  const Json body = body_object(request);
  // A body without "enabled" counts as false, so an empty POST turns recognition off.
  const bool enabled = body.contains("enabled") && truth_value(body["enabled"]);
  // Refuses a change in either direction during a scan, so the setting does not switch underneath
  // it.
  if (faces.manager() && faces.manager()->running()) {
    return error_response(
        409, "A face scan is running \u2014 stop it before changing this setting.", "busy");
  }
  try {
    faces.set_face_consent(enabled);
  } catch (const std::exception& e) {
    throw HttpError(500, std::string("The setting could not be saved: ") + e.what());
  }
  Row out = Row::object();
  out["ok"] = true;
  out["enabled"] = enabled;
  return json_response(200, out);
}

Response handle_face_reset(FaceService& faces) {
  const auto& manager = faces.manager();
  if (manager) {
    try {
      // The deletion call itself reports a running scan, so there is no separate running() test
      // before it that could be out of date by the time data is deleted.
      if (manager->delete_face_data() == faces::FaceDataDeletion::busy) {
        return error_response(
            409, "A face scan is running \u2014 stop it before deleting face data.", "busy");
      }
    } catch (const std::exception& e) {
      throw HttpError(500, std::string("Face data could not be deleted: ") + e.what());
    }
  }
  Row out = Row::object();
  out["ok"] = true;
  out["deleted"] = true;
  return json_response(200, out);
}

Json tags_json(const std::vector<people::FilePerson>& list) {
  Json out = Json::array();
  for (const auto& person : list) out.push_back(person.to_json());
  return out;
}

Json known_json(const std::vector<people::KnownPerson>& list) {
  Json out = Json::array();
  for (const auto& person : list) out.push_back(person.to_json());
  return out;
}

// Text that is not a number, such as "limit=abc", falls back to the default just as a missing
// limit does, rather than giving 400.
std::int64_t limit_param(const Request& request) {
  const auto text = request.param("limit");
  if (!text) return people::kListPeopleDefaultLimit;
  return parse_route_id(*text).value_or(people::kListPeopleDefaultLimit);
}

Response serve_people_tags_list(const Request& request) {
  const std::string prefix = util::trim(request.param("prefix").value_or(""));
  db::Connection conn = people::open_people_tags_db();
  const Json list = known_json(people::list_people(conn, prefix, limit_param(request)));
  Row out = Row::object();
  out["people"] = list;
  // Counts the entries returned under the limit, not everyone in the store.
  out["count"] = list.size();
  return json_response(200, out);
}

// Throws so that callers get a plain integer with no optional to unpack. "abc" and "0" are both
// refused, since parse_positive_int accepts only values above zero.
std::int64_t file_id_or_400(const std::string& text) {
  const auto id = parse_positive_int(text);
  if (!id) throw HttpError(400, "Invalid file id: " + util::py_repr(text));
  return *id;
}

Response serve_file_people(CatalogService& catalogs, const std::string& id_text) {
  const std::int64_t file_id = file_id_or_400(id_text);
  db::Connection conn = people::open_people_tags_db();
  refuse_other_catalog(conn, catalog_identity(catalogs), kTagsOtherCatalogMessage);
  Row out = Row::object();
  out["file_id"] = file_id;
  out["people"] = tags_json(people::people_for_file(conn, file_id));
  return json_response(200, out);
}

// Name, relationship and file are all checked before the tag store is opened, so a request refused
// for any of them creates no person. The store is then bound to this catalog, the person found or
// created, and the tag assigned.
Response handle_file_person_add(CatalogService& catalogs, const std::string& id_text,
                                const Request& request) {
  const std::int64_t file_id = file_id_or_400(id_text);
  const Json body = body_object(request);
  const std::string name =
      body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
  // Used only as a test; the name as sent is what goes on to get_or_create_person.
  if (!people::clean_name(name)) {
    return error_response(400, "A person name of 1-" + std::to_string(people::kMaxNameLen) +
                                   " characters is required.");
  }
  std::optional<std::string> relationship;
  if (body.contains("relationship") && body["relationship"].is_string()) {
    const std::string given = body["relationship"].get<std::string>();
    relationship = people::clean_relationship(given);
    // A relationship of blanks alone, such as "   ", has no words and counts as not given; only
    // text with words that clean_relationship rejects gives 400.
    if (!relationship && !util::split_whitespace(given).empty()) {
      return error_response(400, "Relationship must be at most " +
                                     std::to_string(people::kMaxRelationshipLen) +
                                     " characters.");
    }
  }
  {
    // The enclosing block ends the catalog reader's life before the tag store is opened.
    auto reader = catalogs.catalog()->reader();
    if (db::catalogued_file_ids(reader.conn(), {file_id}).empty()) {
      return error_response(400, "No file with id=" + std::to_string(file_id) +
                                     " in the catalog: people are tagged on catalogued files only.");
    }
  }
  db::Connection conn = people::open_people_tags_db();
  // A tag is written under this catalog's file ids only into a store of this catalog.
  if (people::bind_store_to_catalog(conn, catalog_identity(catalogs)) ==
      people::CatalogBinding::other_catalog) {
    return error_response(409, kTagsOtherCatalogMessage, std::string(kOtherCatalogCode));
  }
  people::ResolvedPerson person;
  try {
    person = people::get_or_create_person(conn, name, relationship);
  } catch (const ValueError& e) {
    // A ValueError is treated as the caller's mistake and its text is sent on; other exceptions
    // pass through.
    throw HttpError(400, e.what());
  }
  const bool added = people::assign_person_to_file(conn, person.id, file_id);
  // Read after the assignment so that it holds the new tag, and sent with the 409 as well, so the
  // page can show the current tags either way.
  const Json tagged = tags_json(people::people_for_file(conn, file_id));
  if (!added) {
    Row out = Row::object();
    out["error"] = person.name + " is already tagged on this file.";
    out["person"] = person.to_json();
    out["people"] = tagged;
    return json_response(409, out);
  }
  Row out = Row::object();
  out["file_id"] = file_id;
  out["person"] = person.to_json();
  out["people"] = tagged;
  // Listed again because the person may have just been created; the limit is the one
  // file_people_members uses.
  out["people_known"] = known_json(people::list_people(conn, {}, kFileDetailKnownPeople));
  return json_response(200, out);
}

// `rest` holds both ids, as in "12/7" for file 12 and person 7.
Response handle_file_person_remove(CatalogService& catalogs, const std::string& rest) {
  const auto slash = rest.find('/');
  // Exactly one slash with text on both sides passes: in "12/7" it is at 2 and 3 is below the size
  // 4. "12/", "/7" and "12/7/1" are refused.
  if (slash == std::string::npos || slash == 0 || slash + 1 >= rest.size() ||
      rest.find('/', slash + 1) != std::string::npos) {
    return error_response(400, "Expected /file-people/<file_id>/<person_id>.");
  }
  const auto file_id = parse_positive_int(rest.substr(0, slash));
  const auto person_id = parse_positive_int(rest.substr(slash + 1));
  if (!file_id || !person_id) {
    return error_response(400, "file_id and person_id must be positive integers.");
  }
  db::Connection conn = people::open_people_tags_db();
  refuse_other_catalog(conn, catalog_identity(catalogs), kTagsOtherCatalogMessage);
  const bool removed = people::remove_assignment(conn, *file_id, *person_id);
  // Read after the removal and sent with both the 200 and the 404, so the page can correct a stale
  // list.
  const Json tagged = tags_json(people::people_for_file(conn, *file_id));
  Row out = Row::object();
  if (!removed) {
    out["error"] = "That person is not tagged on this file.";
    out["people"] = tagged;
    return json_response(404, out);
  }
  out["file_id"] = *file_id;
  out["removed"] = true;
  out["people"] = tagged;
  return json_response(200, out);
}

// Cuts by length and does not check that the prefix matches; the route has done that. "/people/12"
// without "/people/" gives "12". The size test matters because substr throws when the start lies
// past the end.
std::string after(const std::string& path, std::string_view prefix) {
  return path.size() >= prefix.size() ? path.substr(prefix.size()) : std::string();
}

}  // namespace

std::optional<std::int64_t> parse_positive_int(const std::string& text) {
  const auto value = parse_route_id(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

// Null "people" means the tags could not be given, while an empty array means nobody is tagged.
// For another catalog's store a "people_notice" is added as well.
Row file_people_members(const std::string& catalog_path, std::int64_t file_id) {
  Row out = Row::object();
  out["people"] = nullptr;
  out["people_known"] = Json::array();
  try {
    db::Connection conn = people::open_people_tags_db();
    if (people::belongs_to_other_catalog(conn, people::catalog_identity_of(catalog_path))) {
      out["people_notice"] = kTagsOtherCatalogMessage;
      return out;
    }
    out["people"] = tags_json(people::people_for_file(conn, file_id));
    out["people_known"] = known_json(people::list_people(conn, {}, kFileDetailKnownPeople));
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "file detail: people tags", "people null");
    // The failure may come from the second query, after "people" was already filled, so both
    // members are set back to their starting values.
    out["people"] = nullptr;
    out["people_known"] = Json::array();
  }
  return out;
}

// The handlers keep references to both services, so these must outlive the router.
void add_people_routes(Router& router, CatalogService& catalogs, FaceService& faces) {
  router.add("GET", "/people",
             [&catalogs](const Request& request) { return serve_people(catalogs, request); });
  router.add("GET", "/people/{id}", [&catalogs](const Request& request) {
    return serve_person_detail(catalogs, after(request.path, "/people/"));
  });
  router.add("POST", "/people/{id}/name", [&catalogs](const Request& request) {
    std::string id = after(request.path, "/people/");
    // "/people/12/name" has become "12/name", and dropping five characters leaves "12". This
    // relies on the pattern having matched the "/name" ending; on a shorter text the unsigned
    // subtraction would wrap.
    id.resize(id.size() - std::string_view("/name").size());
    return handle_person_name(catalogs, id, request);
  });
  router.add("GET", "/enrichment/faces/status",
             [&faces](const Request&) { return json_response(200, face_scan_status(faces)); });
  router.add("POST", "/enrichment/faces/start",
             [&faces](const Request&) { return handle_face_scan_start(faces); });
  router.add("POST", "/enrichment/faces/cancel", [&faces](const Request&) {
    // With no manager there is nothing to cancel, and the answer is the same.
    if (faces.manager()) faces.manager()->cancel();
    Row out = Row::object();
    out["ok"] = true;
    out["cancelling"] = true;
    return json_response(200, out);
  });
  router.add("POST", "/enrichment/faces/consent", [&faces](const Request& request) {
    return handle_face_consent(faces, request);
  });
  router.add("POST", "/enrichment/faces/reset",
             [&faces](const Request&) { return handle_face_reset(faces); });
}

void add_people_tag_routes(Router& router, CatalogService& catalogs) {
  router.add("GET", "/people-tags",
             [](const Request& request) { return serve_people_tags_list(request); });
  router.add("GET", "/file-people/{file_id}", [&catalogs](const Request& request) {
    return serve_file_people(catalogs, after(request.path, "/file-people/"));
  });
  router.add("POST", "/file-people/{file_id}", [&catalogs](const Request& request) {
    return handle_file_person_add(catalogs, after(request.path, "/file-people/"), request);
  });
  // The text after the prefix carries the person id as well as the file id, so the handler splits
  // it itself instead of using file_id_or_400.
  router.add("DELETE", "/file-people/{file_id}", [&catalogs](const Request& request) {
    return handle_file_person_remove(catalogs, after(request.path, "/file-people/"));
  });
}

}  // namespace lumatrove::server
