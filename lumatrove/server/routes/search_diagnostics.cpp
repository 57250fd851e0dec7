// The read-only search diagnostics: intent, ranking preview, per-result explanations and the
// visual-search state of one file. They take the text as it is (query terms stay words).
#include <cmath>
#include <cstring>

#include "lumatrove/db/search_route_queries.h"
#include "lumatrove/search/query_intent.h"
#include "lumatrove/search/ranking.h"
#include "lumatrove/search/vision_status.h"
#include "lumatrove/server/routes/route_ids.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/server/routes/search.h"
#include "lumatrove/server/routes/search_engine.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"

namespace lumatrove::server {

namespace {

// Reports how a search would treat a text or a file, as JSON, without changing any ranking. Intent
// needs only the text, while the ranking preview also takes a catalog reader, runs a per-request
// engine built on the vision service and hands the results with the intent to the preview builder.
// The vision check instead sets one file's stored embedding facts against the provider loaded at
// that moment. Cheap checks on the input come first, so a reader is taken only when the catalog is
// really needed.
constexpr std::string_view kFilesPrefix = "/files/";
constexpr std::string_view kVisionDebugSuffix = "/vision-debug";
constexpr const char* kEmptyPreviewNote =
    "Experimental diagnostic preview only. This does NOT change the actual search result "
    "ordering.";

}  // namespace

Response serve_search_intent(const Request& request) {
  Json out = search::classify_intent(request.param("q").value_or("")).to_json();
  out["ranking_affected"] = false;
  return json_response(200, out);
}

Response serve_ranking_preview(CatalogService& catalogs, VisionService& vision,
                               const Request& request) {
  const std::string q = util::trim(request.param("q").value_or(""));
  const std::int64_t limit = page_limit_param(request);
  const search::QueryIntent intent = search::classify_intent(q);
  // The text was trimmed above, so blanks alone also end here, before a reader is taken or an
  // engine is built.
  if (q.empty()) {
    Json out = Json::object();
    out["query"] = "";
    out["query_intent"] = intent.to_json();
    out["experimental"] = true;
    out["note"] = kEmptyPreviewNote;
    out["count"] = 0;
    out["elapsed_ms"] = 0.0;
    out["modality_hint"] = intent.modality_hint;
    out["confidence"] = intent.confidence;
    out["conservative"] = true;
    out["original_order"] = Json::array();
    out["preview_order"] = Json::array();
    out["entries"] = Json::array();
    return json_response(200, out);
  }
  // The connection is a reference obtained from the handle, so the handle stays in scope until the
  // search is done.
  ReadHandle read = catalogs.catalog()->reader();
  db::Connection& conn = read.conn();
  // The clock starts once the reader is held, so the reported time covers building the engine,
  // searching and building the preview, but not waiting for a reader or writing the JSON.
  const auto start = std::chrono::steady_clock::now();
  auto engine = build_request_engine(vision);
  // The offset keeps its default of 0, so the preview reorders only the first `limit` results.
  const auto results = engine->search(conn, switched_request(request, q, limit));
  const search::RankingPreview preview = search::build_ranking_preview(q, results, intent);
  const double elapsed = elapsed_ms_since(start);
  Json out = preview.to_json();
  out["query_intent"] = intent.to_json();
  out["elapsed_ms"] = elapsed;
  return json_response(200, out);
}

Response serve_vision_debug(CatalogService& catalogs, VisionService& vision,
                            const Request& request) {
  const std::string& path = request.path;
  // Cuts the id out by length: "/files/42/vision-debug" has 22 characters, and 22 - 7 - 13 leaves
  // 2, giving "42". The path must hold both prefix and suffix, as the row's pattern ensures, since
  // the unsigned subtraction would wrap on a shorter one.
  const std::string id_text = path.substr(
      kFilesPrefix.size(), path.size() - kFilesPrefix.size() - kVisionDebugSuffix.size());
  const auto file_id = parse_route_id(id_text);
  if (!file_id) return error_response(400, "Invalid file id: " + util::py_repr(id_text));
  std::optional<std::string> query = request.param("query");
  // `q` counts only when `query` gives no value.
  if (!query) query = request.param("q");

  ReadHandle read = catalogs.catalog()->reader();
  db::Connection& conn = read.conn();
  const std::optional<db::VisionDebugFacts> facts = db::fetch_vision_debug_facts(conn, *file_id);
  if (!facts) return error_response(404, "No file with id=" + std::to_string(*file_id));

  const bool has_embedding = facts->model_name || facts->embedding_bytes;
  Json dim = nullptr;
  // Four bytes make one component, so 2048 bytes report 512. A file with a model name but no bytes
  // still counts as having an embedding, and its dimension stays null.
  if (facts->embedding_bytes.value_or(0) > 0) {
    dim = static_cast<std::int64_t>(*facts->embedding_bytes / 4);
  }
  const std::shared_ptr<VisionProvider> provider = vision.vision_provider();
  std::optional<std::string> provider_model;
  if (provider) provider_model = provider->model_name();
  // Both names must be present before they are compared: two empty optionals are equal, so a file
  // without a model and a server without a provider would otherwise count as a match.
  const bool model_match =
      facts->model_name && provider_model && facts->model_name == provider_model;

  Json raw_similarity = nullptr;
  // Null says that no comparison was due; false appears only when the query, provider, embedding
  // and matching model are all there.
  Json above = nullptr;
  if (query && provider && has_embedding && model_match) {
    // The server's provider cannot embed text yet, so the comparison cannot be made: that counts
    // as a failed embedding.
    raw_similarity = nullptr;
    above = false;
  }

  Json out = Json::object();
  out["file_id"] = facts->file_id;
  out["filename"] = facts->filename;
  out["mime_type"] = util::or_null(facts->mime_type);
  out["has_thumbnail"] = facts->thumbnail_path && !facts->thumbnail_path->empty();
  out["has_embedding"] = has_embedding;
  out["embedding_model"] = util::or_null(facts->model_name);
  out["embedding_dim"] = dim;
  out["vision_provider_loaded"] = provider != nullptr;
  out["provider_model"] = util::or_null(provider_model);
  out["model_match"] = model_match;
  out["query"] = query ? Json(*query) : Json(nullptr);
  out["raw_similarity"] = raw_similarity;
  out["above_threshold"] = above;
  out["threshold"] = search::kVisionMinSimilarity;
  return json_response(200, out);
}

void add_vision_debug_route(Router& router, CatalogService& catalogs, VisionService& vision) {
  // The handler keeps references to both services, so they must outlive the router.
  router.add("GET", "/files/{id}/vision-debug", [&catalogs, &vision](const Request& request) {
    return serve_vision_debug(catalogs, vision, request);
  });
}

}  // namespace lumatrove::server
