// GET /unified-search: query terms restrict, the fusion engine ranks, the result facts fill each
// row, and the result policies annotate, filter, merge and count the page, in that fixed order.
// Also GET /search/explain, which runs the same engine and explains each rank.
#include "lumatrove/server/routes/search.h"

#include <algorithm>
#include <chrono>

#include "lumatrove/util/logging_setup.h"
#include "lumatrove/search/diagnostics.h"
#include "lumatrove/search/explain_source.h"
#include "lumatrove/search/explanation.h"
#include "lumatrove/search/facet_state.h"
#include "lumatrove/search/match_context.h"
#include "lumatrove/models/media_categories.h"
#include "lumatrove/search/photo_first.h"
#include "lumatrove/search/query_intent.h"
#include "lumatrove/search/ranking.h"
#include "lumatrove/search/result_dedupe.h"
#include "lumatrove/search/result_filters.h"
#include "lumatrove/search/vision_status.h"
#include "lumatrove/search/weak_visual.h"
#include "lumatrove/search/why.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/server/routes/search_engine.h"
#include "lumatrove/server/routes/search_filters.h"
#include "lumatrove/server/routes/similar.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::server {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.server.search");
  return logger;
}

constexpr std::int64_t MAX_OFFSET = 3800;
constexpr std::size_t LOAD_ERROR_CHARS = 300;
constexpr const char* EMPTY_QUERY_EXPLANATION = "Empty query — nothing to explain.";
constexpr const char* NOT_RANKED_EXPLANATION =
    "This file is not among the ranked results for the query, so there is no ranking to explain.";
const std::vector<std::string> ENGINE_PROVIDERS = {"filename", "ocr",     "gps",
                                                   "audio",    "archive", "vision"};

double round4(double value) {
  return util::round_half_even(value, 4);
}

Json score_pct_of(double score) {
  return static_cast<std::int64_t>(util::round_half_even(score * 100.0));
}

Json opt_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::vector<std::int64_t> ids_of(const std::vector<Json>& rows) {
  std::vector<std::int64_t> ids;
  for (const Json& r : rows) ids.push_back(r["file_id"].get<std::int64_t>());
  return ids;
}

// The short answer when no free text remains; the browses reuse its members.
Json short_answer(const std::string& ranking_mode, Json results = Json::array()) {
  Json out = Json::object();
  const std::size_t count = results.size();
  out["query"] = "";
  out["results"] = std::move(results);
  out["count"] = count;
  out["elapsed_ms"] = 0.0;
  out["has_more"] = false;
  out["ranking_mode"] = ranking_mode;
  out["ranking_changed_count"] = 0;
  return out;
}

Response search_failure(const std::exception& e) {
  Json body = Json::object();
  body["error"] = e.what();
  body["results"] = Json::array();
  body["count"] = 0;
  body["elapsed_ms"] = 0.0;
  body["has_more"] = false;
  return json_response(500, body);
}

// The listing of a filter-only query: the files of the within-set, ascending by id, unranked.
Response person_only_listing(CatalogService& catalogs, const Request& request,
                             const std::vector<std::int64_t>& within_ids,
                             const std::vector<std::string>& include_types,
                             const std::vector<std::string>& exclude_types,
                             const std::string& ranking_mode) {
  std::vector<std::int64_t> ids = within_ids;
  std::sort(ids.begin(), ids.end());
  std::map<std::int64_t, Row> facts;
  // One reader serves the facts and the explanations.
  std::optional<ReadHandle> read;
  try {
    read.emplace(catalogs.catalog()->reader());
    facts = fetch_unified_file_meta(read->conn(), ids);
  } catch (const std::exception& e) {
    return search_failure(e);
  }
  std::vector<Json> rows;
  for (const std::int64_t id : ids) {
    const auto it = facts.find(id);
    if (it == facts.end()) continue;
    const Row& f = it->second;
    const std::string path = f["file_path"].is_string() ? f["file_path"].get<std::string>() : "";
    const std::size_t slash = path.find_last_of('/');
    Json row = Json::object();
    row["file_id"] = id;
    row["filename"] = path.empty() ? std::to_string(id)
                                   : (slash == std::string::npos ? path : path.substr(slash + 1));
    row["path"] = path;
    row["score"] = nullptr;
    row["score_pct"] = nullptr;
    row["matched_sources"] = Json::array({"person"});
    row["explanations"] = Json::array();
    row["mime_type"] = f["mime_type"];
    row["size_bytes"] = f["size_bytes"].is_null() ? Json(0) : f["size_bytes"];
    row["thumbnail_url"] = unified_thumb(id, f["mime_type"]);
    row["repo_display_name"] = f["repo_display_name"];
    row["repo_root_path"] = f["repo_root_path"];
    row["repo_location"] = f["repo_location"];
    row["repository_status"] = f["repository_status"];
    row["per_provider_scores"] = Json::object();
    rows.push_back(std::move(row));
  }
  // The type terms narrow the listing as they narrow a ranked page; without this a date term
  // beside type:audio listed every file of the date under an audio filter.
  if (!include_types.empty() || !exclude_types.empty()) {
    rows = search::filter_results(rows, include_types, exclude_types, std::nullopt);
  }
  try {
    search::attach_why(read->conn(), rows, "", raw_query_param(request));
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "filter-only listing explanations", "rows without why");
  }
  add_copy_facts(read->conn(), rows);
  return json_response(200, short_answer(ranking_mode, Json(rows)));
}

// The similar-image browse: the neighbours of the similar: terms (within the other terms' set),
// most similar first, as similar rows with the result members.
Response similar_browse(CatalogService& catalogs, const Request& request,
                        const UnifiedFilters& filters, const std::string& ranking_mode) {
  SimilarContext shown = *filters.similar;
  std::vector<search::SimilarNeighbor> neighbors;
  for (const std::int64_t id : shown.ordered_ids) {
    if (filters.within_ids &&
        !std::binary_search(filters.within_ids->begin(), filters.within_ids->end(), id)) {
      continue;
    }
    const auto sim = shown.sim_by_id.find(id);
    neighbors.push_back({id, sim == shown.sim_by_id.end() ? 0.0 : sim->second});
  }
  std::vector<Json> results;
  // One reader serves the rows and their explanations; without it there are no rows to explain.
  std::optional<ReadHandle> read;
  if (!neighbors.empty()) {
    std::vector<Row> similar_rows;
    try {
      read.emplace(catalogs.catalog()->reader());
      similar_rows = enrich_similar_results(read->conn(), neighbors);
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "similar browse rows", "no rows");
    }
    for (const Row& s : similar_rows) {
      Json row = Json::object();
      row["file_id"] = s["file_id"];
      row["filename"] = s["filename"];
      row["path"] = s["path"];
      row["score"] = s["similarity"];
      row["score_pct"] = s["similarity_pct"];
      row["matched_sources"] = Json::array({"similar"});
      row["explanations"] = Json::array();
      for (const char* key :
           {"mime_type", "size_bytes", "thumbnail_url", "repo_display_name", "repo_root_path",
            "repo_location", "repository_status", "similarity", "similarity_pct", "relationship",
            "relationship_label", "capture_date"}) {
        row[key] = s[key];
      }
      row["per_provider_scores"] = Json::object();
      results.push_back(std::move(row));
    }
  } else if (!shown.message) {
    shown.message = SIMILAR_NONE_AT_THRESHOLD;
  }
  if (!results.empty() && read) {
    try {
      search::attach_why(read->conn(), results, "", raw_query_param(request), shown.to_json());
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "similar browse explanations", "rows without why");
    }
  }
  Json out = short_answer(ranking_mode, Json(results));
  out["similar"] = shown.browse_block();
  return json_response(200, out);
}

std::string vision_status_text(bool requested, const Row& record, const std::string& load_state) {
  if (!requested) return "not_requested";
  if (record.contains("ok") && truth_value(record["ok"])) return "ok";
  const Json reason = record.contains("skip_reason") ? record["skip_reason"] : Json(nullptr);
  if (reason == "provider_unavailable") {
    if (load_state == "disabled") return "vision_disabled_on_server";
    if (load_state == "loading") return "model_loading";
    if (load_state == "failed") return "model_load_failed";
    return "provider_unavailable";
  }
  if (reason == "not_requested" || reason == "not_attempted") return "not_requested";
  if (reason.is_string()) return reason.get<std::string>();
  return "unknown";
}

Json vision_block(const VisionService& vision, bool requested, const Row& raw_record,
                  std::int64_t final_visual) {
  const Row record = raw_record.is_object() ? raw_record : Row::object();
  const std::string load_state = vision.vision_load_state();
  const std::string status = vision_status_text(requested, record, load_state);
  auto count = [&](const char* key) -> Json {
    const Json v = record.contains(key) ? record[key] : Json(nullptr);
    if (v.is_number_integer()) return v;
    if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
    return 0;
  };
  auto copied = [&](const char* key) -> Json {
    return record.contains(key) ? record[key] : Json(nullptr);
  };
  Json out = Json::object();
  out["requested"] = requested;
  out["attempted"] = record.contains("attempted") && truth_value(record["attempted"]);
  out["ok"] = record.contains("ok") && truth_value(record["ok"]);
  out["status"] = status;
  out["provider_state"] = load_state;
  out["model"] = copied("model");
  out["query_dim"] = copied("query_dim");
  for (const char* key : {"searchable_embeddings", "raw_candidates", "above_threshold",
                          "incompatible_dim", "malformed", "returned"}) {
    out[key] = count(key);
  }
  out["score_min"] = copied("score_min");
  out["score_max"] = copied("score_max");
  out["final_visual_candidates"] = final_visual;
  if (record.contains("stored_models") && record["stored_models"].is_object() &&
      !record["stored_models"].empty()) {
    out["stored_models"] = record["stored_models"];
  }
  if (const auto error = vision.vision_load_error();
      error && (status == "model_load_failed" || status == "provider_unavailable")) {
    const std::u32string points = util::utf8_to_u32(*error);
    out["load_error"] = util::u32_to_utf8(
        std::u32string_view(points).substr(0, std::min(points.size(), LOAD_ERROR_CHARS)));
  }
  return out;
}

bool has_source(const Json& row, const char* source) {
  if (!row.contains("matched_sources") || !row["matched_sources"].is_array()) return false;
  for (const Json& s : row["matched_sources"]) {
    if (s == source) return true;
  }
  return false;
}

// The facts a row takes from the catalog: the catalog's value, else `fallback`.
Json fact_or(const std::map<std::int64_t, Row>& facts, std::int64_t id, const char* key,
             Json fallback = nullptr) {
  Json value = fact_or_null(facts, id, key);
  return value.is_null() ? fallback : value;
}

void add_fact_members(Json& row, const std::map<std::int64_t, Row>& facts, std::int64_t id) {
  const bool known = facts.count(id) > 0;
  row["has_preview"] = known && truth_value(fact_or_null(facts, id, "has_preview"));
  row["preview_status"] = fact_or_null(facts, id, "preview_status");
  row["repo_display_name"] = fact_or_null(facts, id, "repo_display_name");
  row["repo_root_path"] = fact_or_null(facts, id, "repo_root_path");
  row["repo_location"] = fact_or_null(facts, id, "repo_location");
  row["repository_status"] = known ? fact_or_null(facts, id, "repository_status") : "MISSING";
}

std::vector<Json> normal_rows(const search::RankingModeResult& ranked,
                              const std::map<std::int64_t, Row>& facts,
                              const search::FileScores& raw_similarity,
                              const search::LocationExpansionMap& expansion) {
  const auto adjustments = ranked.by_file_id();
  std::vector<Json> rows;
  for (const search::SearchResult& r : ranked.results) {
    const std::int64_t id = r.file_id;
    Json row = Json::object();
    row["file_id"] = id;
    row["filename"] = r.filename;
    row["path"] = r.path;
    row["score"] = round4(r.score);
    row["score_pct"] = score_pct_of(round4(r.score));
    row["matched_sources"] = r.matched_sources;
    row["explanations"] = r.explanations;
    const Json mime = fact_or(facts, id, "mime_type", opt_text(r.mime_type));
    row["mime_type"] = mime;
    row["size_bytes"] = fact_or(facts, id, "size_bytes", r.size_bytes);
    row["thumbnail_url"] = unified_thumb(id, mime);
    add_fact_members(row, facts, id);
    const auto* adj = adjustments.find(id);
    row["ranking_adjustment"] = adj ? adj->to_json() : Json(nullptr);
    const double* sim = raw_similarity.find(id);
    row["raw_similarity"] = sim ? Json(*sim) : Json(nullptr);
    const auto* near = expansion.find(id);
    if (!near) {
      row["location_cluster"] = nullptr;
    } else {
      Json cluster = Json::object();
      cluster["distance_km"] = near->distance_km;
      cluster["anchor_count"] = near->anchor_count;
      row["location_cluster"] = cluster;
    }
    for (const char* key : {"width", "height", "duration_secs", "page_count"}) {
      row[key] = fact_or_null(facts, id, key);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Json> diagnostic_rows(const search::DiagnosticsReport& report,
                                  const std::map<std::int64_t, Row>& facts) {
  std::vector<Json> rows;
  for (const search::DiagnosticResult& r : report.results) {
    const std::int64_t id = r.file_id;
    Json row = Json::object();
    row["file_id"] = id;
    row["filename"] = r.filename;
    row["path"] = r.path;
    row["score"] = round4(r.final_score);
    row["score_pct"] = score_pct_of(round4(r.final_score));
    row["matched_sources"] = r.matched_sources;
    row["explanations"] = Json::array();
    const Json mime = fact_or_null(facts, id, "mime_type");
    row["mime_type"] = mime;
    row["size_bytes"] = fact_or(facts, id, "size_bytes", 0);
    row["thumbnail_url"] = unified_thumb(id, mime);
    add_fact_members(row, facts, id);
    Json scores = Json::object();
    for (const std::string& provider : ENGINE_PROVIDERS) {
      const double* score = r.provider_scores.find(provider);
      scores[provider] = score ? *score : 0.0;
    }
    row["per_provider_scores"] = scores;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The vision status of the engine's run; a request that wanted vision from an engine without a
// vision provider reports the provider as unavailable.
Row run_vision_status(const search::SearchFusionEngine& engine, bool vision_requested) {
  const bool has_vision = std::any_of(engine.providers().begin(), engine.providers().end(),
                                      [](const auto& p) { return p && p->name() == "vision"; });
  if (vision_requested && !has_vision) {
    return search::vision_status_with_reason("provider_unavailable");
  }
  return engine.last_vision_status();
}

Json ranking_block(const std::string& mode, const search::RankingModeResult& ranked,
                   std::int64_t file_id) {
  const auto adjustments = ranked.by_file_id();
  const auto* it = adjustments.find(file_id);
  Json out = Json::object();
  out["ranking_mode"] = mode;
  if (!it) {
    out["changed"] = false;
    out["original_rank"] = nullptr;
    out["adjusted_rank"] = nullptr;
    out["rank_delta"] = 0;
    out["adjustment_reason"] = "";
  } else {
    out["changed"] = it->changed;
    out["original_rank"] = it->original_rank;
    out["adjusted_rank"] = it->adjusted_rank;
    out["rank_delta"] = it->rank_delta;
    out["adjustment_reason"] = it->adjustment_reason;
  }
  return out;
}

Json weights_json() {
  const search::SearchWeights w;
  Json out = Json::object();
  out["filename"] = w.filename;
  out["ocr"] = w.ocr;
  out["gps"] = w.gps;
  out["audio"] = w.audio;
  out["vision"] = w.vision;
  out["archive"] = w.archive;
  return out;
}

}  // namespace

Response serve_unified_search(CatalogService& catalogs, VisionService& vision,
                              const Request& request) {
  const std::string q = util::trim(request.param("q").value_or(""));
  const bool diagnostics = [&] {
    const std::string v = util::to_lower_ascii(request.param("diagnostics").value_or(""));
    return v == "true" || v == "1";
  }();
  std::int64_t offset = 0;
  if (const auto raw = request.param("offset")) offset = parse_int_text(*raw).value_or(0);
  offset = std::clamp<std::int64_t>(offset, 0, MAX_OFFSET);

  // Query terms resolve before any check that may refuse the request.
  const UnifiedFilters filters = unified_filter_params(catalogs, vision, request, q);
  const std::int64_t limit = page_limit_param(request);
  const search::SearchRequest engine_request =
      switched_request(request, filters.text, limit, offset);
  auto mode_or_error = ranking_mode_param(request);
  if (auto* refused = std::get_if<Response>(&mode_or_error)) return std::move(*refused);
  const std::string mode = std::get<std::string>(mode_or_error);

  if (util::trim(filters.text).empty()) {
    if (filters.similar) return similar_browse(catalogs, request, filters, mode);
    if (filters.browse_ids) {
      return person_only_listing(catalogs, request,
                                 filters.within_ids.value_or(std::vector<std::int64_t>{}),
                                 filters.include_types, filters.exclude_types, mode);
    }
    return json_response(200, short_answer(mode));
  }

  const std::string category = search::normalize_category_selector(request.param("category"));
  const bool include_png = switch_param(request, "include_png", false);
  const bool include_design = switch_param(request, "include_design", false);
  const bool include_internal = switch_param(request, "include_internal", false);
  const bool include_other = switch_param(request, "include_other", false);
  const bool hide_weak_visual = switch_param(request, "hide_weak_visual", true);

  std::vector<Json> rows;
  Row vision_record;
  std::optional<std::int64_t> total_matched;
  std::int64_t changed_count = 0;
  double elapsed = 0.0;
  try {
    ReadHandle read = catalogs.catalog()->reader();
    db::Connection& conn = read.conn();
    const auto start = std::chrono::steady_clock::now();
    auto engine = build_request_engine(vision);
    if (diagnostics) {
      search::SearchDiagnostics diag(*engine);
      const search::DiagnosticsReport report =
          diag.run(conn, filters.text, limit, engine_request.enable_vision);
      vision_record = run_vision_status(*engine, engine_request.enable_vision);
      elapsed = elapsed_ms_since(start);
      std::vector<std::int64_t> ids;
      for (const auto& r : report.results) ids.push_back(r.file_id);
      rows = diagnostic_rows(report, fetch_unified_file_meta(conn, ids));
    } else {
      const std::vector<search::SearchResult> results = engine->search(conn, engine_request);
      const search::FileScores raw_similarity = engine->last_vision_raw_similarity();
      total_matched = engine->last_total_matched();
      const search::LocationExpansionMap expansion = engine->last_location_expansion();
      vision_record = run_vision_status(*engine, engine_request.enable_vision);
      const search::RankingModeResult ranked =
          search::apply_ranking_mode(filters.text, results, mode);
      changed_count = ranked.changed_count;
      elapsed = elapsed_ms_since(start);
      rows = normal_rows(ranked, fetch_unified_file_meta(conn, ranked.result_order()),
                         raw_similarity, expansion);
    }

    const auto classes = fetch_content_class(conn, ids_of(rows), card_content_classifier());
    for (Json& row : rows) {
      const auto c = classes.find(row["file_id"].get<std::int64_t>());
      row["content_class"] = c == classes.end() ? Json(nullptr) : Json(c->second);
      const auto sources = row["matched_sources"].get<std::vector<std::string>>();
      row["match_context"] = search::describe_match_sources(sources);
      const Json& mime = row["mime_type"];
      row["media_category"] = models::categorize_media(
          mime.is_string() ? std::optional<std::string_view>(mime.get_ref<const std::string&>())
                           : std::nullopt,
          row["filename"].get<std::string>(), row["path"].get<std::string>());
      search::annotate_result(row);
    }
    if (!diagnostics && mode == search::CLASSIC) rows = search::apply_photo_first_ranking(rows);
    if (!diagnostics) {
      rows = apply_availability_tiebreak(
          rows, [](std::string_view path) { return search::ranking_bias(path); });
    }
    Json similar_ctx = filters.similar ? filters.similar->to_json() : Json(nullptr);
    search::attach_why(conn, rows, filters.text, raw_query_param(request), similar_ctx,
                       filters.include_types.empty()
                           ? std::nullopt
                           : std::optional<std::vector<std::string>>(filters.include_types),
                       category);
    // After the explanations, so the spec'd members keep their order and these two come last.
    add_copy_facts(conn, rows);
  } catch (const std::exception& e) {
    return search_failure(e);
  }

  Json pipeline = Json::object();
  pipeline["engine_results"] = rows.size();
  if (!filters.include_types.empty() || !filters.exclude_types.empty() || filters.within_ids) {
    rows = search::filter_results(rows, filters.include_types, filters.exclude_types,
                                  filters.within_ids);
  }
  const Row facets = search::explain_facets(
      filters.text, filters.include_types, filters.exclude_types,
      search::normalize_scope(filters.scope, filters.within_ids.has_value()),
      filters.within_ids ? std::optional<std::int64_t>(filters.within_ids->size()) : std::nullopt);
  pipeline["after_type_filter"] = rows.size();
  auto [deduped, deduped_count] = search::dedupe_search_results(rows);
  rows = std::move(deduped);
  pipeline["after_dedupe"] = rows.size();

  const bool gate_on = hide_weak_visual && !diagnostics;
  Json weak_meta;
  if (gate_on) {
    search::WeakVisualPartition parts = search::partition_weak_visual(rows);
    rows = std::move(parts.retained);
    weak_meta = std::move(parts.meta);
    if (!parts.set_aside.empty()) {
      // A weak row the category view would hide anyway is not counted as hidden by the gate.
      weak_meta["suppressed_count"] =
          search::filter_photo_first(parts.set_aside, category, include_png, include_design,
                                     include_internal, include_other)
              .size();
    }
  } else {
    weak_meta = search::weak_visual_meta(search::WEAK_ABS_FLOOR, search::WEAK_REL_DELTA,
                                         search::top_raw_similarity(rows), 0);
  }
  const Json category_counts = search::category_counts(rows);
  pipeline["after_weak_filter"] = rows.size();
  std::int64_t photo_suppressed = 0;
  if (!diagnostics || category != "all") {
    const std::size_t before = rows.size();
    rows = search::filter_photo_first(rows, category, include_png, include_design, include_internal,
                                      include_other);
    photo_suppressed = static_cast<std::int64_t>(before - rows.size());
  }
  const std::int64_t final_visual = std::count_if(
      rows.begin(), rows.end(), [](const Json& r) { return has_source(r, "vision"); });
  pipeline["final"] = rows.size();
  pipeline["final_visual_candidates"] = final_visual;

  const Json vision_doc =
      vision_block(vision, engine_request.enable_vision, vision_record, final_visual);
  const bool lexical_fallback = engine_request.enable_vision && !rows.empty() &&
                                final_visual == 0 && vision_doc["status"] != "not_requested";
  const bool has_more = !diagnostics && total_matched && offset + limit < *total_matched;

  Json photo_first = Json::object();
  photo_first["category"] = category;
  photo_first["include_png"] = include_png;
  photo_first["include_design"] = include_design;
  photo_first["include_internal"] = include_internal;
  photo_first["include_other"] = include_other;
  photo_first["suppressed_count"] = photo_suppressed;

  Json weak = Json::object();
  weak["enabled"] = gate_on;
  for (const char* key :
       {"policy", "abs_floor", "rel_delta", "top_raw_similarity", "suppressed_count"}) {
    weak[key] = weak_meta.contains(key) ? weak_meta[key] : Json(nullptr);
  }

  Json out = Json::object();
  const std::size_t count = rows.size();
  out["query"] = filters.text;
  out["results"] = std::move(rows);
  out["count"] = count;
  out["total_matched"] = diagnostics || !total_matched ? Json(nullptr) : Json(*total_matched);
  out["offset"] = offset;
  out["next_offset"] = has_more ? Json(offset + limit) : Json(nullptr);
  out["elapsed_ms"] = elapsed;
  out["has_more"] = has_more;
  out["ranking_mode"] = mode;
  out["ranking_mode_applied"] = mode != search::CLASSIC && !diagnostics;
  out["ranking_changed_count"] = diagnostics ? 0 : changed_count;
  out["deduped_count"] = deduped_count;
  out["facets"] = facets;
  out["category_counts"] = category_counts;
  out["photo_first"] = photo_first;
  out["weak_visual"] = weak;
  out["vision"] = vision_doc;
  out["lexical_fallback"] = lexical_fallback;
  out["pipeline"] = pipeline;
  return json_response(200, out);
}

Response serve_search_explain(CatalogService& catalogs, VisionService& vision,
                              const Request& request) {
  const std::string q = util::trim(request.param("q").value_or(""));
  const std::int64_t limit = page_limit_param(request);
  std::optional<std::int64_t> file_id;
  if (const auto raw = request.param("file_id"); raw && !util::trim(*raw).empty()) {
    file_id = parse_int_text(*raw);
    if (!file_id) {
      return error_response(400, "Invalid file_id '" + *raw + "': must be an integer.");
    }
  }
  const search::SearchRequest engine_request = switched_request(request, q, limit);
  auto mode_or_error = ranking_mode_param(request);
  if (auto* refused = std::get_if<Response>(&mode_or_error)) return std::move(*refused);
  const std::string mode = std::get<std::string>(mode_or_error);

  const search::QueryIntent intent = search::classify_intent(q);
  auto single = [&](Json explanation) {
    Json out = Json::object();
    out["query"] = q;
    out["weights"] = weights_json();
    out["file_id"] = *file_id;
    out["query_intent"] = intent.to_json();
    out["ranking_mode"] = mode;
    out["explanation"] = std::move(explanation);
    return json_response(200, out);
  };
  auto list = [&](std::int64_t changed, double elapsed, Json explanations) {
    Json out = Json::object();
    out["query"] = q;
    out["weights"] = weights_json();
    out["query_intent"] = intent.to_json();
    out["ranking_mode"] = mode;
    out["ranking_changed_count"] = changed;
    out["count"] = explanations.size();
    out["elapsed_ms"] = elapsed;
    out["explanations"] = std::move(explanations);
    return json_response(200, out);
  };
  if (q.empty()) {
    if (file_id) {
      return single(
          search::unavailable_explanation(q, *file_id, {}, {}, EMPTY_QUERY_EXPLANATION, false)
              .to_json());
    }
    return list(0, 0.0, Json::array());
  }

  ReadHandle read = catalogs.catalog()->reader();
  db::Connection& conn = read.conn();
  const auto start = std::chrono::steady_clock::now();
  auto engine = build_request_engine(vision);
  const std::vector<search::SearchResult> results = engine->search(conn, engine_request);
  const double elapsed = elapsed_ms_since(start);
  const search::RankingPreview preview = search::build_ranking_preview(q, results, intent);
  const auto entries = preview.by_file_id();
  const search::RankingModeResult ranked = search::apply_ranking_mode(q, results, mode, intent);

  auto explain = [&](const search::SearchResult& r, std::int64_t rank) {
    const search::MatchSources sources = search::fetch_match_sources(conn, Json(r.file_id));
    Json e = search::build_explanation(q, r, sources, std::nullopt, rank).to_json();
    const Json& mime = e["mime_type"];
    const auto match = search::modality_matches(
        intent.modality_hint,
        mime.is_string() ? std::optional<std::string_view>(mime.get_ref<const std::string&>())
                         : std::nullopt);
    e["modality_match"] = match ? Json(*match) : Json(nullptr);
    const auto* entry = entries.find(r.file_id);
    e["ranking_preview"] = entry ? entry->to_json() : Json(nullptr);
    e["ranking_adjustment"] = ranking_block(mode, ranked, r.file_id);
    return e;
  };

  Response answer;
  if (file_id) {
    const auto& order = ranked.results;
    const auto it = std::find_if(order.begin(), order.end(),
                                 [&](const auto& r) { return r.file_id == *file_id; });
    if (it == order.end()) {
      Json e = search::unavailable_explanation(q, *file_id, {}, {}, NOT_RANKED_EXPLANATION, false)
                   .to_json();
      e["ranking_adjustment"] = ranking_block(mode, ranked, *file_id);
      answer = single(std::move(e));
    } else {
      answer = single(explain(*it, (it - order.begin()) + 1));
    }
  } else {
    Json explanations = Json::array();
    for (std::size_t i = 0; i < ranked.results.size(); ++i) {
      explanations.push_back(explain(ranked.results[i], static_cast<std::int64_t>(i) + 1));
    }
    answer = list(ranked.changed_count, elapsed, std::move(explanations));
  }
  return answer;
}

void add_unified_search_routes(Router& router, CatalogService& catalogs, VisionService& vision) {
  router.add("GET", "/unified-search", [&catalogs, &vision](const Request& request) {
    return serve_unified_search(catalogs, vision, request);
  });
  router.add("GET", "/search/explain", [&catalogs, &vision](const Request& request) {
    return serve_search_explain(catalogs, vision, request);
  });
  router.add("GET", "/search/intent",
             [](const Request& request) { return serve_search_intent(request); });
  router.add("GET", "/search/ranking-preview", [&catalogs, &vision](const Request& request) {
    return serve_ranking_preview(catalogs, vision, request);
  });
}

}  // namespace lumatrove::server
