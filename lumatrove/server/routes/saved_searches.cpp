// The saved-search routes.
#include "lumatrove/server/routes/saved_searches.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "lumatrove/db/collection_queries.h"
#include "lumatrove/db/saved_searches.h"
#include "lumatrove/server/request_body.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/server/routes/search_engine.h"
#include "lumatrove/server/routes/search_filters.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

namespace {

// Lists, creates, deletes, runs and exports stored searches, each request working on the catalog
// through short-lived readers and writers. Where a route takes an id, the id is read from the path
// and its row looked up first, so a malformed id ends in 400 and an unknown one in 404 before
// anything is searched or deleted. Running and exporting then resolve the terms in the stored
// query, collect the matches within a reader's scope and, once that has closed, record the result
// count through a writer. Refusals are thrown as HttpError, so a failed search leaves the stored
// statistics as they were.
constexpr const char* kPrefix = "/saved-searches/";
constexpr std::int64_t kRunDefaultLimit = 50;
constexpr std::int64_t kRunMaxLimit = 200;
constexpr std::int64_t kExportMaxLimit = 10000;

struct Switch {
  const char* key;
  bool fallback;
};
// These keys are the ones honoured in a search's stored flags, each with the value used when the
// flags do not mention it. Vision is the one source that has to be switched on explicitly.
constexpr Switch kSwitches[] = {{"filename", true}, {"ocr", true},    {"gps", true},
                               {"audio", true},    {"vision", false}, {"archive", true}};

// The id of the path, or HttpError 400 "Invalid id '<text>'.".
std::int64_t path_id(const Request& request, std::string_view suffix = {}) {
  // For "/saved-searches/12/results" with the suffix "/results" this leaves "12"; without a suffix
  // everything after the prefix has to be the number.
  const std::string text = path_between(request.path, kPrefix, suffix);
  const auto id = parse_int_text(text);
  if (!id) throw HttpError(400, "Invalid id " + util::py_repr(text) + ".");
  return *id;
}

// Turns a missing row into the 404 answer, so callers can use the returned row without testing it.
db::SavedSearch existing(db::Connection& conn, std::int64_t id) {
  auto row = db::get_saved_search(conn, id);
  if (!row) throw HttpError(404, "No collection with id=" + std::to_string(id) + ".");
  return std::move(*row);
}

std::int64_t clamped_limit(const Request& request, std::int64_t fallback, std::int64_t max) {
  const auto raw = request.param("limit");
  // A limit that is absent or not an integer falls back silently instead of being refused, and the
  // value is then forced into 1 to `max`. For a run, "abc" gives 50, "0" gives 1 and "500" gives
  // 200.
  const std::int64_t value = raw ? parse_int_text(*raw).value_or(fallback) : fallback;
  return std::clamp<std::int64_t>(value, 1, max);
}

// A trimmed text member; empty when absent or not a text.
std::string trimmed_member(const Json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) return {};
  return util::trim(body[key].get<std::string>());
}

Json list_entry(const db::SavedSearch& s) {
  Json row = Json::object();
  row["id"] = s.id;
  row["name"] = s.name;
  row["query"] = s.query;
  row["description"] = util::or_null(s.description);
  row["collection_type"] = s.collection_type;
  row["created_at"] = s.created_at;
  row["last_run_at"] = util::or_null(s.last_run_at);
  row["run_count"] = s.run_count;
  row["last_result_count"] =
      s.last_result_count ? Json(*s.last_result_count) : Json(nullptr);
  // The flags are listed as stored, without the fallbacks a run fills in.
  row["provider_flags"] = s.provider_flags;
  return row;
}

}  // namespace

// Fills every known switch from the stored flags or its fallback and drops unknown keys, so
// callers can read each switch without testing for it. Flags of {"ocr": false} turn off ocr, leave
// vision off and keep the others on; null flags give the fallbacks alone.
Json saved_search_switches(const Json& stored) {
  Json out = Json::object();
  for (const Switch& s : kSwitches) {
    out[s.key] = stored.is_object() && stored.contains(s.key) ? truth_value(stored[s.key])
                                                              : s.fallback;
  }
  return out;
}

Response serve_saved_search_list(CatalogService& catalogs) {
  auto reader = catalogs.catalog()->reader();
  Json rows = Json::array();
  for (const db::SavedSearch& s : db::list_saved_searches(reader.conn())) {
    rows.push_back(list_entry(s));
  }
  Json answer = Json::object();
  // Counted before the move on the next line, which takes the entries out of `rows`.
  const std::size_t count = rows.size();
  answer["collections"] = std::move(rows);
  answer["count"] = count;
  return json_response(200, answer);
}

Response handle_saved_search_create(CatalogService& catalogs, const Request& request) {
  // An empty body counts as an empty object, so it is refused for its missing name and not as bad
  // JSON.
  Json body = Json::object();
  if (!request.body.empty()) {
    body = parse_object_body(request.body);
  }
  const std::string name = trimmed_member(body, "name");
  if (name.empty()) throw HttpError(400, "\"name\" is required.");
  const std::string query = trimmed_member(body, "query");
  if (query.empty()) throw HttpError(400, "\"query\" is required.");
  std::optional<std::string> description;
  if (body.contains("description") && body["description"].is_string()) {
    // Unlike name and query, the description is kept untrimmed, and one that is not a text is
    // ignored instead of refused.
    description = body["description"].get<std::string>();
  }
  // Flags that are not an object are passed on as null, which a run reads as every switch at its
  // fallback.
  const Json flags = body.contains("provider_flags") && body["provider_flags"].is_object()
                         ? body["provider_flags"]
                         : Json(nullptr);
  auto writer = catalogs.catalog()->writer();
  const std::int64_t id = db::create_saved_search(writer.conn(), name, query, description, flags);
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["query"] = query;
  return json_response(201, out);
}

Response handle_saved_search_delete(CatalogService& catalogs, const Request& request) {
  const std::int64_t id = path_id(request);
  auto writer = catalogs.catalog()->writer();
  // The row is read before the delete because the answer names it, and an unknown id gets its 404
  // here.
  const db::SavedSearch row = existing(writer.conn(), id);
  // A row that went between the look-up and the delete is a failure, never a success.
  if (!db::delete_saved_search(writer.conn(), id)) throw HttpError(500, "Delete failed.");
  Json out = Json::object();
  out["deleted"] = id;
  out["name"] = row.name;
  return json_response(200, out);
}

Response serve_saved_search_run(CatalogService& catalogs, const VisionService& vision,
                                const Request& request, UserStoreService* stores) {
  const std::int64_t id = path_id(request, "/results");
  const std::int64_t limit = clamped_limit(request, kRunDefaultLimit, kRunMaxLimit);
  // Kept for the whole request so that the look-up, the search and the statistics update all go
  // through the same catalog object.
  const auto handles = catalogs.catalog();
  std::vector<search::SearchResult> results;
  std::map<std::int64_t, Row> facts;
  db::SavedSearch row;
  double elapsed = 0.0;
  {
    auto reader = handles->reader();
    row = existing(reader.conn(), id);
  }
  // The stored query's terms restrict the run as they restrict its export.
  const term_resolution::ResolvedTerms terms = fulltext_terms(catalogs, row.query, {}, stores);
  // Without a value, no term narrows the run. A value that is an empty list still restricts: it
  // lets no engine result through.
  const auto& restriction = terms.terms.within_ids;
  {
    auto reader = handles->reader();
    const auto start = std::chrono::steady_clock::now();
    if (restriction && util::trim(terms.terms.text).empty()) {
      // Only terms: their files, by id.
      const std::vector<std::int64_t> ids =
          db::active_file_ids_where(reader.conn(), {}, limit, &*restriction);
      facts = fetch_unified_file_meta(reader.conn(), ids);
      for (const std::int64_t fid : ids) {
        const auto it = facts.find(fid);
        // An id without facts is left out, so this branch can return fewer rows than ids it found.
        if (it == facts.end()) continue;
        search::SearchResult r;
        r.file_id = fid;
        const Json path = fact_or_null(facts, fid, "file_path");
        r.path = path.is_string() ? path.get<std::string>() : std::string();
        r.filename = std::filesystem::path(r.path).filename().string();
        results.push_back(std::move(r));
      }
    } else {
      const Json switches = saved_search_switches(row.provider_flags);
      search::SearchRequest search_request;
      search_request.query = terms.terms.text;
      // The ids are filtered only after the engine has ranked its results, so a restricted run
      // asks for more than it will return: a limit of 10 fetches up to 200, and limits from 50
      // upwards fetch up to 1000. With the plain limit, files outside the restriction could use up
      // the places of matching ones.
      search_request.limit = restriction ? std::max(limit, std::min<std::int64_t>(limit * 20, 1000))
                                         : limit;
      search_request.enable_filename = switches["filename"];
      search_request.enable_ocr = switches["ocr"];
      search_request.enable_gps = switches["gps"];
      search_request.enable_audio = switches["audio"];
      search_request.enable_vision = switches["vision"];
      search_request.enable_archive = switches["archive"];
      const auto engine = build_request_engine(vision);
      results = engine->search(reader.conn(), search_request);
      if (restriction) {
        std::erase_if(results, [&](const search::SearchResult& r) {
          // The binary search relies on the restricting ids being in ascending order.
          return !std::binary_search(restriction->begin(), restriction->end(), r.file_id);
        });
        // The larger fetch can leave more matches than the caller asked for; cutting the tail
        // keeps the engine's order.
        if (static_cast<std::int64_t>(results.size()) > limit) {
          results.resize(static_cast<std::size_t>(limit));
        }
      }
      // Facts are fetched after filtering and cutting, so only for files that appear in the
      // answer.
      std::vector<std::int64_t> ids;
      for (const auto& r : results) ids.push_back(r.file_id);
      facts = fetch_unified_file_meta(reader.conn(), ids);
    }
    // The time covers the search and the fetching of facts, but not the resolving of terms before
    // it or the building of rows after it.
    elapsed = elapsed_ms_since(start);
  }
  {
    auto writer = handles->writer();
    // The count stored is the number of rows returned, after the limit, and not the total number
    // of matches.
    db::update_saved_search_stats(writer.conn(), id, static_cast<std::int64_t>(results.size()));
  }
  Json rows = Json::array();
  for (const search::SearchResult& r : results) {
    const std::int64_t fid = r.file_id;
    // The engine can return a file for which no facts were found. Such a row is still listed, with
    // the status "MISSING", while a known file that lacks a status gets null.
    const bool known = facts.count(fid) > 0;
    Json item = Json::object();
    item["file_id"] = fid;
    item["filename"] = r.filename;
    item["path"] = r.path;
    item["score"] = r.score;
    // Exact halves go to the even neighbour: a score of 0.125 is 12.5 percent and shows as 12,
    // while 0.375 shows as 38.
    item["score_pct"] = static_cast<std::int64_t>(util::round_half_even(r.score * 100.0));
    item["matched_sources"] = r.matched_sources;
    item["explanations"] = r.explanations;
    // The catalog's type is preferred and the engine's only fills a gap. The thumbnail link below
    // is built from this merged value, so it agrees with the type in the row.
    Json mime = fact_or_null(facts, fid, "mime_type");
    if (mime.is_null()) mime = util::or_null(r.mime_type);
    item["mime_type"] = mime;
    Json size = fact_or_null(facts, fid, "size_bytes");
    item["size_bytes"] = size.is_null() ? Json(r.size_bytes) : size;
    item["thumbnail_url"] = unified_thumb(fid, mime);
    item["repo_display_name"] = fact_or_null(facts, fid, "repo_display_name");
    item["repo_root_path"] = fact_or_null(facts, fid, "repo_root_path");
    item["repository_status"] = known ? fact_or_null(facts, fid, "repository_status")
                                      : Json("MISSING");
    rows.push_back(std::move(item));
  }
  Json answer = Json::object();
  // Taken while `rows` still holds its items; the move below empties it.
  const std::size_t count = rows.size();
  answer["collection_id"] = id;
  answer["collection_name"] = row.name;
  answer["query"] = row.query;
  answer["results"] = std::move(rows);
  answer["count"] = count;
  answer["elapsed_ms"] = elapsed;
  return json_response(200, answer);
}

Response serve_saved_search_export(CatalogService& catalogs, const Request& request,
                                   UserStoreService* stores) {
  const std::int64_t id = path_id(request, "/export");
  std::string format = "csv";
  // Lower-casing lets "CSV" pass, and the refusal below quotes the lowered form.
  if (const auto raw = request.param("format")) format = util::to_lower(*raw);
  // From here on the format is exactly "csv" or "txt"; the choice of content type and the file
  // name in the header both depend on that.
  if (format != "csv" && format != "txt") {
    throw HttpError(400, "Invalid format " + util::py_repr(format) + ". Use 'csv' or 'txt'.");
  }
  // The fallback and the ceiling are the same number, so the parameter can only make an export
  // smaller than 10000 rows.
  const std::int64_t limit = clamped_limit(request, kExportMaxLimit, kExportMaxLimit);
  const auto handles = catalogs.catalog();
  db::SavedSearchExport exported;
  std::string query;
  {
    auto reader = handles->reader();
    query = existing(reader.conn(), id).query;
  }
  const term_resolution::ResolvedTerms terms = fulltext_terms(catalogs, query, {}, stores);
  {
    auto reader = handles->reader();
    // A query the full-text engine cannot parse lists nothing; any other failure of the catalog
    // reaches the caller instead of passing for an empty export.
    exported = db::export_saved_search_results(reader.conn(), terms.full_text, limit, format,
                                               terms.terms.within_ids);
  }
  {
    auto writer = handles->writer();
    // An export updates the same statistics as a run, so the last result count a listing shows may
    // come from either.
    db::update_saved_search_stats(writer.conn(), id, exported.count);
  }
  Response response;
  response.status = 200;
  response.content_type =
      format == "csv" ? "text/csv; charset=utf-8" : "text/plain; charset=utf-8";
  response.body = std::move(exported.text);
  // The download is named by id and not by the collection's name, for example collection_12.csv,
  // so no user text has to be quoted in the header.
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"collection_" +
                                                           std::to_string(id) + "." + format +
                                                           "\"");
  return response;
}

// The handlers keep references to both services and a copy of the `stores` pointer, so these
// objects must outlive the router.
void add_saved_search_get_routes(Router& router, CatalogService& catalogs, VisionService& vision,
                                 UserStoreService* stores) {
  router.add("GET", "/saved-searches",
             [&catalogs](const Request&) { return serve_saved_search_list(catalogs); });
  router.add("GET", "/saved-searches/{id}/results",
             [&catalogs, &vision, stores](const Request& request) {
               return serve_saved_search_run(catalogs, vision, request, stores);
             });
  router.add("GET", "/saved-searches/{id}/export", [&catalogs, stores](const Request& request) {
    return serve_saved_search_export(catalogs, request, stores);
  });
  // A single collection cannot be read by its id alone: this GET answers 404 with the path,
  // without parsing the id or looking in the catalog.
  router.add("GET", "/saved-searches/{id}", [](const Request& request) -> Response {
    throw HttpError(404, "Not found: " + request.path);
  });
}

void add_saved_search_post_routes(Router& router, CatalogService& catalogs) {
  router.add("POST", "/saved-searches", [&catalogs](const Request& request) {
    return handle_saved_search_create(catalogs, request);
  });
}

void add_saved_search_delete_routes(Router& router, CatalogService& catalogs) {
  router.add("DELETE", "/saved-searches/{id}", [&catalogs](const Request& request) {
    return handle_saved_search_delete(catalogs, request);
  });
}

}  // namespace lumatrove::server
