// GET /search/similar and the similar-image rows.
#include "lumatrove/server/routes/similar.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "lumatrove/db/catalog_counts.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/server/http.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

namespace {

// Answers a similar-image query: serve_similar_images turns the query parameters into seeds, a
// limit and a similarity floor, asks the provider for neighbours, then has enrich_similar_results
// join each neighbour with its file facts and date. Seeds are checked before the catalog is
// opened, so a malformed request gets its 400 without touching it. One reader connection serves
// both the search and the joins. Dates are best effort and degrade in two steps inside
// fetch_capture_dates, while an exception from the neighbour search is left to the caller.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.server.similar");
  return logger;
}

// The seconds of 0001-01-01 and 9999-12-31 23:59:59 UTC: the dates a "YYYY-MM-DD" can show.
constexpr double kFirstDateSecond = -62135596800.0;
constexpr double kLastDateSecond = 253402300799.0;

// Turns seconds since 1970 into a date text, or null for anything that cannot be shown as one. For
// example 86400.9 is cut to 86400 and gives "1970-01-02".
Json utc_date_of(const Json& value) {
  double seconds = 0.0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else {
    return nullptr;
  }
  // NaN compares false with both bounds, so it would pass the range test below and reach the
  // integer cast, where its result is undefined.
  if (!std::isfinite(seconds)) return nullptr;
  // The fraction goes before the range test, so 253402300799.5 still counts as the last second of
  // 9999.
  seconds = std::trunc(seconds);
  if (seconds < kFirstDateSecond || seconds > kLastDateSecond) return nullptr;
  return util::format_utc(static_cast<std::int64_t>(seconds), "%Y-%m-%d");
}

// Adds to `out` as it reads, so an exception can leave it half filled; the caller has to clear it
// before trying again.
void read_dates(db::Connection& conn, bool scan_fallback, const std::vector<std::int64_t>& ids,
                std::map<std::int64_t, Json>& out) {
  for (const auto& [id, seconds] :
       db::capture_seconds(conn, ids, scan_fallback, kResultFactsIdChunk)) {
    // A file without a known time still gets an entry, holding null.
    out[id] = seconds ? utc_date_of(Json(*seconds)) : Json(nullptr);
  }
}

// The seeds of the request, or the 400 answer.
std::variant<std::vector<std::int64_t>, Response> seed_params(const Request& request) {
  std::vector<std::int64_t> seeds;
  // When `file_ids` is present it decides alone, and `file_id` is not looked at. Order and
  // duplicates are kept as sent.
  if (const auto raw = request.param("file_ids")) {
    for (const std::string& piece : util::split(*raw, ',')) {
      const std::string text = util::trim(piece);
      // Empty pieces are passed over, so "3,,5," gives the seeds 3 and 5.
      if (text.empty()) continue;
      // Only plain digits pass here, so "-4" and "+4" are refused in the list. The single
      // `file_id` below leaves that decision to parse_int_text.
      const bool digits =
          std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
      const auto id = digits ? parse_int_text(text) : std::nullopt;
      if (!id) return error_response(400, "file_ids must be a comma-separated list of integers");
      seeds.push_back(*id);
    }
    // Reached by a value such as " , ", which names no id; it is refused instead of falling back
    // to `file_id`.
    if (seeds.empty()) return error_response(400, "file_ids is empty");
    return seeds;
  }
  const auto raw = request.param("file_id");
  if (!raw) return error_response(400, "file_id is required");
  const auto id = parse_int_text(*raw);
  if (!id) return error_response(400, "file_id must be an integer");
  seeds.push_back(*id);
  return seeds;
}

Json optional_number(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::map<std::int64_t, Json> fetch_capture_dates(db::Connection& conn,
                                                 const std::vector<std::int64_t>& file_ids) {
  std::map<std::int64_t, Json> out;
  if (file_ids.empty()) return out;
  // The first attempt asks for the scan fallback. If it throws, the whole list is read again
  // without it, so one answer never mixes the two ways of dating.
  try {
    read_dates(conn, true, file_ids, out);
    return out;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "capture dates", "modification times alone");
  }
  // Drops the entries the failed attempt may have written before it threw.
  out.clear();
  try {
    read_dates(conn, false, file_ids, out);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "capture dates", "no dates");
    // A partly read mapping is discarded too: the caller gets the full second reading or nothing.
    out.clear();
  }
  return out;
}

std::vector<Row> enrich_similar_results(db::Connection& conn,
                                        const std::vector<search::SimilarNeighbor>& neighbors) {
  // The ids are collected first so that facts and dates are each fetched once for the whole list,
  // not once per row.
  std::vector<std::int64_t> ids;
  ids.reserve(neighbors.size());
  for (const auto& n : neighbors) ids.push_back(n.file_id);
  const std::map<std::int64_t, Row> facts = fetch_unified_file_meta(conn, ids);
  const std::map<std::int64_t, Json> dates = fetch_capture_dates(conn, ids);

  std::vector<Row> rows;
  rows.reserve(neighbors.size());
  for (const auto& n : neighbors) {
    const auto it = facts.find(n.file_id);
    const Row* f = it == facts.end() ? nullptr : &it->second;
    // Gives null both when the file has no facts at all and when the facts lack this key, so the
    // row below keeps the same members either way.
    auto fact = [&](const char* key) -> Json {
      return f && f->contains(key) ? (*f)[key] : Json(nullptr);
    };
    // Rounded before it is classified, so the label agrees with the number shown: 0.899996 becomes
    // 0.9 and is classified as 0.9.
    const double similarity = util::round_half_even(n.similarity, 4);
    const auto [slug, label] = search::classify_similarity(similarity);
    const Json path_value = fact("file_path");
    const std::string path = path_value.is_string() ? path_value.get<std::string>() : "";
    const std::size_t slash = path.find_last_of('/');
    const Json mime = fact("mime_type");
    const Json size = fact("size_bytes");
    const auto date = dates.find(n.file_id);

    Row row = Row::object();
    row["file_id"] = n.file_id;
    row["similarity"] = similarity;
    // Taken from the rounded similarity, with ties going to the even number: 0.125 gives 12.5 and
    // so 12, while 0.8765 gives 87.65 and so 88.
    row["similarity_pct"] = static_cast<std::int64_t>(util::round_half_even(similarity * 100.0, 0));
    row["relationship"] = slug;
    row["relationship_label"] = label;
    // "a/b.jpg" gives "b.jpg"; a path without a slash is used whole, and an unknown path gives an
    // empty name.
    row["filename"] = slash == std::string::npos ? path : path.substr(slash + 1);
    row["path"] = path;
    row["mime_type"] = mime;
    // An unknown size is sent as 0, unlike the other unknown facts, which stay null.
    row["size_bytes"] = size.is_null() ? Json(0) : size;
    row["thumbnail_url"] = unified_thumb(n.file_id, mime);
    row["capture_date"] = date == dates.end() ? Json(nullptr) : date->second;
    row["repo_display_name"] = fact("repo_display_name");
    row["repo_root_path"] = fact("repo_root_path");
    row["repo_location"] = fact("repo_location");
    // "MISSING" is used only when the file has no facts; facts that merely lack a status give
    // null.
    row["repository_status"] = f ? fact("repository_status") : Json("MISSING");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::shared_ptr<search::SimilarityProvider> similarity_provider_of(const VisionService& vision) {
  if (auto provider = vision.similarity_provider()) return provider;
  return search::get_similarity_provider("embedding", vision.similar_engine());
}

Response serve_similar_images(CatalogService& catalogs, VisionService& vision,
                              const Request& request) {
  auto seeds_or = seed_params(request);
  if (auto* answer = std::get_if<Response>(&seeds_or)) return *answer;
  const auto seeds = std::get<std::vector<std::int64_t>>(std::move(seeds_or));

  std::int64_t limit = search::kSimilarDefaultLimit;
  if (const auto raw = request.param("limit")) {
    // A limit that is not a number takes the default instead of a 400. Numbers are then pulled
    // into range: 0 becomes 1 and 500 becomes 100.
    limit = std::clamp<std::int64_t>(parse_int_text(*raw).value_or(search::kSimilarDefaultLimit), 1,
                                     kSimilarRouteMaxLimit);
  }
  // `threshold` comes first; `min_score` is read only when `threshold` yields no floor.
  const auto threshold_raw = request.param("threshold");
  std::optional<double> floor = search::resolve_threshold(threshold_raw);
  if (!floor) floor = search::resolve_threshold(request.param("min_score"));
  // A mode can raise the floor but not lower it: with a band of 0.9, a floor of 0.8 becomes 0.9
  // and one of 0.95 stays.
  if (const auto band = search::mode_floor(request.param("mode"))) {
    floor = floor ? std::max(*floor, *band) : *band;
  }
  Json threshold_name = nullptr;
  // A recognised name is echoed trimmed and in lower case. With no floor from any parameter the
  // default's name is given, and a floor without a recognised name leaves this null.
  if (threshold_raw && !search::threshold_label(threshold_raw).empty()) {
    threshold_name = util::to_lower_ascii(util::trim(*threshold_raw));
  } else if (!floor) {
    threshold_name = search::kDefaultThresholdName;
  }

  const auto provider = similarity_provider_of(vision);
  std::vector<Row> rows;
  Row meta;
  ReadHandle read = catalogs.catalog()->reader();
  db::Connection& conn = read.conn();
  // An empty `floor` is handed on as it is, leaving the cut-off to the search. Several seeds take
  // the common-neighbour search, which calls on the same provider.
  search::Neighbors found =
      seeds.size() == 1 ? provider->find_neighbors(conn, seeds.front(), limit, floor)
                        : search::find_common_neighbors(*provider, conn, seeds, limit, floor);
  rows = enrich_similar_results(conn, found.first);
  meta = std::move(found.second);

  Json message = nullptr;
  // The message is set only for an empty result; an "error" member in the search's meta separates
  // a seed that is not indexed from a search that matched nothing.
  if (rows.empty()) {
    message = meta.is_object() && meta.contains("error") ? kSimilarRouteNotIndexed
                                                         : kSimilarRouteNoneMatched;
  }
  Json out = Json::object();
  // Filled for a single seed only; `seed_file_ids` carries the full list in both cases.
  out["seed_file_id"] = seeds.size() == 1 ? Json(seeds.front()) : Json(nullptr);
  out["seed_file_ids"] = seeds;
  out["results"] = Json(rows);
  out["count"] = static_cast<std::int64_t>(rows.size());
  out["threshold"] = optional_number(floor);
  out["threshold_name"] = threshold_name;
  out["message"] = message;
  out["meta"] = meta;
  return json_response(200, out);
}

// The handler keeps references to both services, so they must outlive the router.
void add_similar_routes(Router& router, CatalogService& catalogs, VisionService& vision) {
  router.add("GET", "/search/similar", [&catalogs, &vision](const Request& request) {
    return serve_similar_images(catalogs, vision, request);
  });
}

}  // namespace lumatrove::server
