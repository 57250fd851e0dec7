// GET /files/{id}: the catalog row, drive, metadata, duplicates, preview state, location payload
// and people of one file.
#include "lumatrove/server/routes/files.h"

#include "lumatrove/db/file_access_queries.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/repository_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/location/location_payload.h"
#include "lumatrove/server/catalog_json.h"
#include "lumatrove/server/routes/people.h"
#include "lumatrove/server/routes/route_ids.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/quote.h"

namespace lumatrove::server {

namespace {

// Builds the full description of one file. The catalog detail is read first and turned into JSON,
// then the location payload and the people members are added to that same object. Resolving a
// location can write: a place found by the geocoder is saved with the file's metadata so that it
// can be searched. Failures in the location step are logged and do not fail the request.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server.files");
  return logger;
}

std::optional<std::string> text_of(const Row& row, const char* key) {
  if (!row.is_object() || !row.contains(key) || !row[key].is_string()) return std::nullopt;
  return row[key].get<std::string>();
}

// An empty string counts as no text, so callers treat it like a missing value.
bool has_text(const Json& value) {
  return value.is_string() && !value.get<std::string>().empty();
}

// Stores a newly resolved place on the metadata row and the full-text row, in one transaction.
void store_resolved_place(db::Connection& conn, std::int64_t file_id, const Row& file,
                          const Row& metadata, const Row& place, Row& payload) {
  const Json existing = metadata.contains("gps_location") ? metadata["gps_location"] : Json();
  // Location text already in the metadata wins over text derived from the new place, so saving a
  // place does not overwrite it.
  const std::optional<std::string> location_text =
      has_text(existing) ? std::optional<std::string>(existing.get<std::string>())
                         : location::searchable_location_text(place);
  try {
    db::store_file_place(conn, file_id, location::place_record_text(place), location_text);
    // The full-text row is rebuilt only when the location text is new and not empty. It comes
    // after the place is stored and before the commit, so both changes are kept or dropped
    // together.
    if (!has_text(existing) && location_text && !location_text->empty()) {
      db::index_file_text(conn, file_id);
    }
    conn.commit();
    // Done after the commit, so a failed save does not leave unsaved text in the answer.
    if (!has_text(payload["search_text"]) && location_text) payload["search_text"] = *location_text;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "file detail: storing the resolved place",
                                "resolved again next time", logging::Level::DEBUG);
    // The rollback has its own try so that its failure is logged as well and the payload can still
    // be returned.
    try {
      conn.rollback();
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "file detail: rolling back the place", "left open");
    }
  }
}

}  // namespace

Row attach_location_payload(db::Connection& conn, std::int64_t file_id, const Row& detail,
                            location::Geocoder& geocoder) {
  const Row file =
      detail.contains("file") && detail["file"].is_object() ? detail["file"] : Row::object();
  std::optional<Row> metadata;
  // No metadata row stays distinct from an empty one: the payload is still built without it, but a
  // resolved place is not stored.
  if (detail.contains("metadata") && detail["metadata"].is_object()) metadata = detail["metadata"];
  auto [payload, place] = location::resolve_and_payload(file, metadata, geocoder);
  if (place && metadata) store_resolved_place(conn, file_id, file, *metadata, *place, payload);
  return payload;
}

Response serve_file_detail(CatalogService& srv, const std::string& path_id,
                           location::Geocoder& geocoder) {
  // "abc" fails here as not a number, while "0" and "-4" parse and are refused by the range check
  // below; each gets a 400.
  const std::optional<std::int64_t> file_id = parse_route_id(path_id);
  if (!file_id) return error_response(400, "Invalid file id: " + util::py_repr(path_id));
  if (*file_id <= 0) {
    return error_response(400,
                          "File id must be a positive integer, got " + std::to_string(*file_id));
  }
  std::optional<Row> detail;
  {
    // The inner block ends the read handle before the writer is taken, so the request does not
    // hold both at once. If no row is found, detail stays empty and the 404 follows.
    ReadHandle read = srv.catalog()->reader();
    if (const auto found = db::get_file_detail(read.conn(), *file_id)) detail = to_json(*found);
  }
  if (detail) {
    try {
      // A newly resolved place is stored, so the detail takes the writer.
      WriteHandle write = srv.catalog()->writer();
      (*detail)["location"] = attach_location_payload(write.conn(), *file_id, *detail, geocoder);
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "file detail: location payload", "location null");
      (*detail)["location"] = nullptr;
    }
  }
  if (!detail) return error_response(404, "No file with id=" + std::to_string(*file_id));
  const Row people = file_people_members(srv.db_path(), *file_id);
  // The members are merged at the top level, so one with the same name as an existing key replaces
  // it.
  for (const auto& [key, value] : people.items()) (*detail)[key] = value;
  return json_response(200, *detail);
}

void add_file_routes(Router& router, CatalogService& srv) {
  router.add("GET", "/files/{id}", [&srv](const Request& request) {
    // Cuts off the fixed prefix, so "/files/42" passes "42". The registered pattern ensures the
    // path is at least that long.
    return serve_file_detail(srv, request.path.substr(std::string_view("/files/").size()));
  });
}

}  // namespace lumatrove::server
