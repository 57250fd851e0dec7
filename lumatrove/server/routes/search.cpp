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
#include "lumatrove/search/unified_search.h"
#include "lumatrove/search/why.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/server/routes/search_engine.h"
#include "lumatrove/server/routes/search_filters.h"
#include "lumatrove/server/routes/similar.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::server {

namespace {

// The logger is a function-local static, so it is built on the first call, and C++ guarantees that
// concurrent first calls build it once.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.server.search");
  return logger;
}

// Upper end of the clamp in unified_search_answer: an offset of 5000 is served as 3800, not
// refused.
constexpr std::int64_t kMaxOffset = 3800;
// Counted in code points, not bytes; vision_block converts the text before it cuts.
constexpr std::size_t kLoadErrorChars = 300;
constexpr const char* kEmptyQueryExplanation = "Empty query — nothing to explain.";
constexpr const char* kNotRankedExplanation =
    "This file is not among the ranked results for the query, so there is no ranking to explain.";
// The short answer when no free text remains; the browses reuse its members.
Json short_answer(const std::string& ranking_mode, Json results = Json::array()) {
  // The count is read before results is moved into the object, because a moved-from array may no
  // longer have its size. An empty query takes the default, an empty array with count 0.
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

// Keeps results, count and has_more beside the error, so a client that reads those members of a
// normal answer finds an empty page in a failed one too.
Json search_failure_body(const FailureAnswer& failed) {
  Json body = Json::object();
  body["error"] = failed.message;
  body["results"] = Json::array();
  body["count"] = 0;
  body["elapsed_ms"] = 0.0;
  body["has_more"] = false;
  return body;
}

// Maps SearchFailed to status 500 with search_failure_body as its body. It takes effect through
// answering() in add_unified_search_routes, which is why the functions here turn their exceptions
// into SearchFailed.
FailureRules search_failures() {
  return {.kinds = {{&is_kind<SearchFailed>, 500, "", std::nullopt, &search_failure_body}}};
}

// The listing of a filter-only query: the files of the within-set, ascending by id, unranked.
Response person_only_listing(CatalogService& catalogs, const Request& request,
                             const std::vector<std::int64_t>& within_ids,
                             const std::vector<std::string>& include_types,
                             const std::vector<std::string>& exclude_types,
                             const std::string& ranking_mode,
                             const std::optional<std::vector<std::int64_t>>& person_ids) {
  // Sorting a copy gives the ascending listing and leaves the caller's set untouched.
  std::vector<std::int64_t> ids = within_ids;
  std::sort(ids.begin(), ids.end());
  std::map<std::int64_t, Row> facts;
  // One reader serves the facts and the explanations.
  std::optional<ReadHandle> read;
  // Without the reader or the facts there is nothing to list, so a failure here ends the request
  // as SearchFailed. A failure to explain the rows, further down, costs just the explanations.
  try {
    read.emplace(catalogs.catalog()->reader());
    facts = fetch_unified_file_meta(read->conn(), ids);
  } catch (const std::exception& e) {
    throw SearchFailed(e.what());
  }
  std::vector<Json> rows;
  for (const std::int64_t id : ids) {
    const auto it = facts.find(id);
    // An id without facts is skipped, so the count of the answer can be lower than the size of the
    // within-set.
    if (it == facts.end()) continue;
    const Row& f = it->second;
    const std::string path = f["file_path"].is_string() ? f["file_path"].get<std::string>() : "";
    const std::size_t slash = path.find_last_of('/');
    Json row = Json::object();
    row["file_id"] = id;
    // The name is the part after the last slash: "/a/b.jpg" gives "b.jpg", a path without a slash
    // is kept whole, and a missing path falls back to the id as text.
    row["filename"] = path.empty() ? std::to_string(id)
                                   : (slash == std::string::npos ? path : path.substr(slash + 1));
    row["path"] = path;
    // Null rather than 0, since nothing was ranked and a zero would read as a very poor match.
    row["score"] = nullptr;
    row["score_pct"] = nullptr;
    row["matched_sources"] = Json::array({"person"});
    row["explanations"] = Json::array();
    row["mime_type"] = f["mime_type"];
    // A size that is not known is sent as 0, so the member stays a number.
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
  // The rows are already complete at this point, so a failure is logged and the listing goes out
  // without its explanations. The query text is empty because no free text remained; the raw query
  // and the person ids are what is left to explain the rows by.
  try {
    search::attach_why(read->conn(), rows, "", raw_query_param(request), nullptr, std::nullopt,
                       std::nullopt, person_ids);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "filter-only listing explanations", "rows without why");
  }
  // Comes after the type filter, so the copy facts are added to just the rows that stay in the
  // listing.
  add_copy_facts(read->conn(), rows);
  return json_response(200, short_answer(ranking_mode, Json(rows)));
}

// The similar-image browse: the neighbours of the similar: terms (within the other terms' set),
// most similar first, as similar rows with the result members.
Response similar_browse(CatalogService& catalogs, const Request& request,
                        const UnifiedFilters& filters, const std::string& ranking_mode) {
  // A copy, because the message may be set below while filters is const.
  SimilarContext shown = *filters.similar;
  std::vector<search::SimilarNeighbor> neighbors;
  for (const std::int64_t id : shown.ordered_ids) {
    // Without a within-set each neighbour is kept. With one, the binary search relies on
    // within_ids being in ascending order. The loop follows ordered_ids, so dropping ids does not
    // disturb the order of the rest.
    if (filters.within_ids &&
        !std::binary_search(filters.within_ids->begin(), filters.within_ids->end(), id)) {
      continue;
    }
    const auto sim = shown.sim_by_id.find(id);
    // An id without a recorded similarity stays in the list with 0.0.
    neighbors.push_back({id, sim == shown.sim_by_id.end() ? 0.0 : sim->second});
  }
  std::vector<Json> results;
  // One reader serves the rows and their explanations; without it there are no rows to explain.
  std::optional<ReadHandle> read;
  // No reader is opened when no neighbour is left, so read stays empty and the explanation step
  // below is skipped as well.
  if (!neighbors.empty()) {
    std::vector<Row> similar_rows;
    try {
      read.emplace(catalogs.catalog()->reader());
      similar_rows = enrich_similar_results(read->conn(), neighbors);
    } catch (const std::exception&) {
      // Unlike the person listing, a failure here still gives a 200 answer, with no rows and the
      // similar block. The message for an empty threshold is not set in this case, because
      // neighbours had been found.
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
    // Reached when no neighbour remained, either because there were none or because the within-set
    // removed them. A message that the context already carries is kept.
    shown.message = kSimilarNoneAtThreshold;
  }
  // The explanations need both rows and the reader that fetched them. As in the other listing, a
  // failure leaves the rows as they are.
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

// Reduces the run to one status word, and the order of the checks decides it. A switched-off
// request wins over everything, then a successful run, then the skip reason. For
// provider_unavailable the load state gives the finer word: with "loading" the status is
// "model_loading", and a state not listed here leaves "provider_unavailable".
std::string vision_status_text(bool requested, const search::VisionRunStatus& run,
                               const std::string& load_state) {
  if (!requested) return "not_requested";
  if (run.ok) return "ok";
  const std::optional<std::string>& reason = run.skip_reason;
  if (reason == "provider_unavailable") {
    if (load_state == "disabled") return "vision_disabled_on_server";
    if (load_state == "loading") return "model_loading";
    if (load_state == "failed") return "model_load_failed";
    return "provider_unavailable";
  }
  // A run that was not attempted is reported like one that was not requested. This also matters to
  // unified_answer, where that status rules out lexical_fallback.
  if (reason == "not_requested" || reason == "not_attempted") return "not_requested";
  if (reason) return *reason;
  // Reached when the run failed without giving a reason; an empty optional compares unequal to
  // each of the strings above.
  return "unknown";
}

// Puts the facts of the run beside the load state of the service. The load state is read once, so
// status and provider_state in one answer cannot contradict each other.
Json vision_block(const VisionService& vision, bool requested, const search::VisionRunStatus& run,
                  std::int64_t final_visual) {
  const std::string load_state = vision.vision_load_state();
  const std::string status = vision_status_text(requested, run, load_state);
  Json out = Json::object();
  out["requested"] = requested;
  out["attempted"] = run.attempted;
  out["ok"] = run.ok;
  out["status"] = status;
  out["provider_state"] = load_state;
  out["model"] = util::or_null(run.model);
  out["query_dim"] = util::or_null(run.query_dim);
  out["searchable_embeddings"] = run.searchable_embeddings;
  out["raw_candidates"] = run.raw_candidates;
  out["above_threshold"] = run.above_threshold;
  out["incompatible_dim"] = run.incompatible_dim;
  out["malformed"] = run.malformed;
  out["returned"] = run.returned;
  out["score_min"] = util::or_null(run.score_min);
  out["score_max"] = util::or_null(run.score_max);
  out["final_visual_candidates"] = final_visual;
  // The member is left out, not sent empty, when the run names no stored models.
  if (!run.stored_models.empty()) {
    Json stored = Json::object();
    for (const auto& [model, count] : run.stored_models) stored[model] = count;
    out["stored_models"] = std::move(stored);
  }
  // The error text is shown just for the two statuses it can explain. After a good run or a
  // switched-off request it stays out, even if the service still holds one.
  if (const auto error = vision.vision_load_error();
      error && (status == "model_load_failed" || status == "provider_unavailable")) {
    // The cut is made on code points, because cutting the UTF-8 bytes could split a character and
    // leave text that is not valid UTF-8. An error of 450 characters keeps its first 300, and a
    // shorter one is kept whole.
    const std::u32string points = util::utf8_to_u32(*error);
    out["load_error"] = util::u32_to_utf8(
        std::u32string_view(points).substr(0, std::min(points.size(), kLoadErrorChars)));
  }
  return out;
}

// Both branches write the same members, so a client need not test for them. A file without an
// adjustment gets changed false, null ranks and a delta of 0.
Json ranking_block(const std::string& mode, const search::RankingModeResult& ranked,
                   std::int64_t file_id) {
  // The lookup is kept in a named local because the pointer from find is read further down and
  // must not outlive what it points into.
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

// These are the values of a default-constructed SearchWeights, the same for each request; the
// switches of a request do not show here.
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

// The answer of a unified search, made once from its typed page.
Json unified_answer(const VisionService& vision, const search::UnifiedSearchQuery& query,
                    const search::UnifiedPage& page) {
  const search::SearchRequest& request = query.request;
  const std::int64_t final_visual = page.pipeline.final_visual_candidates;
  const Json vision_doc =
      vision_block(vision, request.enable_vision, page.vision_status, final_visual);
  // True when vision was wanted and there are rows, but none of them came from a visual match. An
  // empty page is not a fallback, nor is a run whose status is "not_requested".
  const bool lexical_fallback = request.enable_vision && !page.rows.empty() && final_visual == 0 &&
                                vision_doc["status"] != "not_requested";
  // Compares the end of this page with the total. With offset 40, limit 20 and 61 matches, 60 < 61
  // gives true and next_offset is 60; with 60 matches it is false. Diagnostics, or a missing
  // total, also gives false, and next_offset is then null.
  const bool has_more = !query.diagnostics && page.total_matched &&
                        request.offset + request.limit < *page.total_matched;

  Json results = Json::array();
  for (const search::UnifiedRow& row : page.rows) results.push_back(row.to_json(query.diagnostics));

  Json category_counts = Json::object();
  for (const auto& [group, count] : page.category_counts) category_counts[group] = count;

  Json photo_first = Json::object();
  // These echo the selectors that were applied, so the suppressed count can be read against the
  // choices that caused it.
  photo_first["category"] = query.category;
  photo_first["include_png"] = query.include_png;
  photo_first["include_design"] = query.include_design;
  photo_first["include_internal"] = query.include_internal;
  photo_first["include_other"] = query.include_other;
  photo_first["suppressed_count"] = page.photo_first_suppressed;

  Json weak = Json::object();
  weak["enabled"] = page.weak_gate_enabled;
  weak["policy"] = search::kPolicyName;
  weak["abs_floor"] = search::kWeakAbsFloor;
  weak["rel_delta"] = search::kWeakRelDelta;
  // Null when the page has no top similarity, which keeps it apart from a real similarity of 0.
  weak["top_raw_similarity"] =
      page.top_raw_similarity ? Json(*page.top_raw_similarity) : Json(nullptr);
  weak["suppressed_count"] = page.weak_suppressed;

  Json pipeline = Json::object();
  // The counts follow the rows through the stages in order, so a drop between two neighbouring
  // numbers shows which stage removed them.
  pipeline["engine_results"] = page.pipeline.engine_results;
  pipeline["after_type_filter"] = page.pipeline.after_type_filter;
  pipeline["after_dedupe"] = page.pipeline.after_dedupe;
  pipeline["after_weak_filter"] = page.pipeline.after_weak_filter;
  pipeline["final"] = page.pipeline.final_rows;
  pipeline["final_visual_candidates"] = final_visual;

  Json out = Json::object();
  // The number of rows on this page; total_matched below covers the whole match and is null under
  // diagnostics.
  const std::size_t count = page.rows.size();
  out["query"] = request.query;
  out["results"] = std::move(results);
  out["count"] = count;
  out["total_matched"] =
      query.diagnostics || !page.total_matched ? Json(nullptr) : Json(*page.total_matched);
  out["offset"] = request.offset;
  out["next_offset"] = has_more ? Json(request.offset + request.limit) : Json(nullptr);
  out["elapsed_ms"] = page.elapsed_ms;
  out["has_more"] = has_more;
  out["ranking_mode"] = query.ranking_mode;
  // ranking_mode repeats what was asked for, while this member says whether it took effect.
  // Diagnostics turns it off and sets the changed count to 0.
  out["ranking_mode_applied"] = query.ranking_mode != search::kClassic && !query.diagnostics;
  out["ranking_changed_count"] = query.diagnostics ? 0 : page.ranking_changed_count;
  out["deduped_count"] = page.deduped_count;
  out["facets"] = page.facets.to_json();
  out["category_counts"] = category_counts;
  out["photo_first"] = photo_first;
  out["weak_visual"] = weak;
  out["vision"] = vision_doc;
  out["lexical_fallback"] = lexical_fallback;
  out["pipeline"] = pipeline;
  return out;
}

// What of the vision side an answer shows or ranks by: its facts and the loaded model.
std::string vision_key(const VisionService& vision) {
  const VisionService::Facts facts = vision.facts();
  // The text becomes part of the key of the kept answer, so it must change whenever the vision
  // side of an answer would. When a model goes from "loading" to another state the key differs,
  // and an answer kept under the old key no longer fits. A new vision fact shown in vision_block
  // belongs here too.
  std::string key = std::string(facts.enabled ? "on " : "off ") + facts.load_state + " " +
                    facts.load_error.value_or("") + " " + facts.disabled_reason.value_or("");
  // Two loaded models can share the same enabled flag and load state, so the model's name is added
  // to tell their answers apart.
  if (const auto provider = vision.vision_provider()) {
    try {
      key += " " + provider->model_name();
    } catch (...) {
      util::log_swallowed_failure(log(), "unified search: the vision model's name",
                                  "kept under \"?\"", logging::Level::DEBUG);
      key += " ?";  // named the same way every time it fails
    }
  }
  return key;
}

// Builds the answer in a set order: read the parameters, resolve the query terms, check the
// ranking mode, then either browse or search. Failures inside the search leave as SearchFailed.
Response unified_search_answer(CatalogService& catalogs, VisionService& vision,
                               const Request& request, UserStoreService* stores) {
  const std::string q = util::trim(request.param("q").value_or(""));
  // Accepts "true" in any ASCII letter case and "1"; anything else, including a missing parameter,
  // means off.
  const bool diagnostics = [&] {
    const std::string v = util::to_lower_ascii(request.param("diagnostics").value_or(""));
    return v == "true" || v == "1";
  }();
  std::int64_t offset = 0;
  // Text that does not parse counts as 0, and the clamp then brings the value into range: -5
  // becomes 0 and 5000 becomes 3800.
  if (const auto raw = request.param("offset")) offset = parse_int_text(*raw).value_or(0);
  offset = std::clamp<std::int64_t>(offset, 0, kMaxOffset);

  // Query terms resolve before any check that may refuse the request.
  const UnifiedFilters filters = unified_filter_params(catalogs, vision, request, q, stores);
  const std::int64_t limit = page_limit_param(request);
  // The engine receives filters.text, what is left of the query after its terms are resolved, and
  // not q. The raw query travels separately for the explanations.
  const search::SearchRequest engine_request =
      switched_request(request, filters.text, limit, offset);
  // Checked before the browses, so an unknown ranking mode is refused even when there is nothing
  // to rank.
  auto mode_or_error = ranking_mode_param(request);
  if (auto* refused = std::get_if<Response>(&mode_or_error)) return std::move(*refused);
  const std::string mode = std::get<std::string>(mode_or_error);

  // Without free text the engine is not run. Similar terms are tried first, and their browse
  // applies the other terms through within_ids. Next comes the plain listing, and a query that is
  // neither gets the short answer with no rows.
  if (util::trim(filters.text).empty()) {
    if (filters.similar) return similar_browse(catalogs, request, filters, mode);
    if (filters.browse_ids) {
      // A missing within-set is passed as an empty one, so the listing is empty too and does not
      // widen to the whole catalog.
      return person_only_listing(catalogs, request,
                                 filters.within_ids.value_or(std::vector<std::int64_t>{}),
                                 filters.include_types, filters.exclude_types, mode,
                                 filters.person_ids);
    }
    return json_response(200, short_answer(mode));
  }

  search::UnifiedSearchQuery query;
  query.request = engine_request;
  query.raw_query = raw_query_param(request);
  query.diagnostics = diagnostics;
  query.ranking_mode = mode;
  query.category = search::normalize_category_selector(request.param("category"));
  query.include_png = switch_param(request, "include_png", false);
  query.include_design = switch_param(request, "include_design", false);
  query.include_internal = switch_param(request, "include_internal", false);
  query.include_other = switch_param(request, "include_other", false);
  // The one switch here that is on by default; a client must turn it off to see the weak visual
  // matches.
  query.hide_weak_visual = switch_param(request, "hide_weak_visual", true);
  query.include_types = filters.include_types;
  query.exclude_types = filters.exclude_types;
  query.within_ids = filters.within_ids;
  query.scope = filters.scope;
  query.term_filters = filters.term_filters;
  query.similar_ctx = filters.similar ? filters.similar->to_json() : Json(nullptr);

  search::UnifiedPage page;
  Json answer;
  // The reader stays open from the search to the copy facts, as each step reads through its
  // connection. An exception in any of them becomes SearchFailed, so no half-built answer is sent.
  try {
    ReadHandle read = catalogs.catalog()->reader();
    auto engine = build_request_engine(vision);
    page = search::run_unified_search(read.conn(), *engine, query);
    answer = unified_answer(vision, query, page);
    // After the explanations, so the members above keep their order and these two come last.
    add_copy_facts(read.conn(), answer["results"].get_ref<Json::array_t&>());
  } catch (const std::exception& e) {
    throw SearchFailed(e.what());
  }
  return json_response(200, std::move(answer));
}

}  // namespace

// The vision key is passed along with the request because the same query can be answered
// differently once the vision side changes. The search itself is handed over as a callable, not
// run beforehand.
Response serve_unified_search(CatalogService& catalogs, VisionService& vision,
                              const Request& request, UserStoreService* stores) {
  // The page asks the same searches again and again; the answer also shows the vision side.
  return kept_search_answer(catalogs, request, vision_key(vision), [&] {
    return unified_search_answer(catalogs, vision, request, stores);
  });
}

// Takes q as typed: query terms are not resolved here as they are in unified_search_answer, so
// they reach the engine as part of the text. There is no offset either, and ranks are counted from
// the start of the list.
Response serve_search_explain(CatalogService& catalogs, VisionService& vision,
                              const Request& request) {
  const std::string q = util::trim(request.param("q").value_or(""));
  const std::int64_t limit = page_limit_param(request);
  std::optional<std::int64_t> file_id;
  // A blank file_id counts as absent and gives the list form. One that is present but does not
  // parse is refused with 400, so a mistyped id is not answered with the whole list.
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
  // Dereferences file_id, so it may be called only where file_id is known to be set, as both of
  // its uses below check.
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
    // The size is taken before the array is moved into the object two lines further down.
    out["count"] = explanations.size();
    out["elapsed_ms"] = elapsed;
    out["explanations"] = std::move(explanations);
    return json_response(200, out);
  };
  // Answered before a reader or an engine is created. With a file_id the client still gets the
  // single form, holding an explanation that says there is nothing to explain; without one it gets
  // an empty list.
  if (q.empty()) {
    if (file_id) {
      return single(
          search::unavailable_explanation(q, *file_id, {}, {}, kEmptyQueryExplanation, false)
              .to_json());
    }
    return list(0, 0.0, Json::array());
  }

  // Must stay alive to the end of the function, since the explain lambda below reads the match
  // sources through conn for each result.
  ReadHandle read = catalogs.catalog()->reader();
  db::Connection& conn = read.conn();
  // The measured time covers building the engine and searching. It stops before the ranking
  // preview and the explanations, so elapsed_ms is less than the time of the whole request.
  const auto start = std::chrono::steady_clock::now();
  auto engine = build_request_engine(vision);
  const std::vector<search::SearchResult> results = engine->search(conn, engine_request);
  const double elapsed = elapsed_ms_since(start);
  // The preview and the ranking mode both start from the engine's own order. The preview is
  // reported beside each result, while ranked.results is the order the ranks below are taken from.
  const search::RankingPreview preview = search::build_ranking_preview(q, results, intent);
  const auto entries = preview.by_file_id();
  const search::RankingModeResult ranked = search::apply_ranking_mode(q, results, mode, intent);

  // Explains one result at the given 1-based rank. It is shared by the single and the list form,
  // so a file is described the same way in both.
  auto explain = [&](const search::SearchResult& r, std::int64_t rank) {
    const search::MatchSources sources = search::fetch_match_sources(conn, Json(r.file_id));
    Json e = search::build_explanation(q, r, sources, std::nullopt, rank).to_json();
    const Json& mime = e["mime_type"];
    const auto match = search::modality_matches(
        intent.modality_hint,
        mime.is_string() ? std::optional<std::string_view>(mime.get_ref<const std::string&>())
                         : std::nullopt);
    // Null means that no verdict was possible, which is different from false, a modality that does
    // not match.
    e["modality_match"] = match ? Json(*match) : Json(nullptr);
    const auto* entry = entries.find(r.file_id);
    e["ranking_preview"] = entry ? entry->to_json() : Json(nullptr);
    e["ranking_adjustment"] = ranking_block(mode, ranked, r.file_id);
    return e;
  };

  Response answer;
  if (file_id) {
    const auto& order = ranked.results;
    // The position is looked up in the adjusted order, so the rank is the one the chosen mode
    // gives: the first element has distance 0 and gets rank 1.
    const auto it = std::find_if(order.begin(), order.end(),
                                 [&](const auto& r) { return r.file_id == *file_id; });
    // The file may exist and still be missing here, because the search covers just the ranked
    // results within the limit. The answer is therefore an explanation with status 200 and not a
    // 404.
    if (it == order.end()) {
      Json e = search::unavailable_explanation(q, *file_id, {}, {}, kNotRankedExplanation, false)
                   .to_json();
      // Added here because this path bypasses the explain lambda; a file without an adjustment
      // gets the unchanged form of the block.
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

// The handlers capture catalogs and vision by reference and stores as a plain pointer, so these
// must outlive the router. The failure rules are attached to /unified-search alone.
void add_unified_search_routes(Router& router, CatalogService& catalogs, VisionService& vision,
                               UserStoreService* stores) {
  router
      .add("GET", "/unified-search",
           [&catalogs, &vision, stores](const Request& request) {
             return serve_unified_search(catalogs, vision, request, stores);
           })
      .answering(search_failures());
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
