// GET /status, GET /health and the page at /.
#include <filesystem>

#include "lumatrove/db/catalog_counts.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/db/vision_queries.h"
#include "lumatrove/models/scan_config.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/server/routes/routes.h"
#include "lumatrove/server/services/health_document.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/time.h"
#include "lumatrove/vision/model_download.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// Serves the page, the status document and the health document. serve_status starts from the
// scan's snapshot and lays catalog counts, enrichment, vision, build and database facts over it;
// the optional sources catch their own failures and put a fallback in place, so one failing part
// does not cost the whole answer. Catalog counts go through the catalog's memo, keyed by scan id
// or model, which keeps repeated polling from counting again. The snapshot has to come first,
// because its state and scan id decide whether scan progress is read. serve_health falls back to a
// fixed minimal document.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server.status");
  return logger;
}

// A null or other non-number reads as 0, so a memo entry with gaps still gives usable counts.
std::int64_t as_int(const Json& value) {
  return value.is_number() ? value.get<std::int64_t>() : 0;
}

// Members read from the catalog about the current scan; every query runs before one is written.
// The counts are kept until the next commit to the catalog; the ages are taken from now.
void add_scan_progress(Row& doc, CatalogService& catalogs, std::int64_t scan_id) {
  try {
    const std::shared_ptr<CatalogHandles> catalog = catalogs.catalog();
    // The scan id is part of the key, so one scan's counts are not shown for another. The values
    // are stored by position, and the indexes 0 to 7 read below must keep to the order of the
    // array built here.
    const Json read = *catalog->remembered("status/scan/" + std::to_string(scan_id), [&] {
      // The reader is taken inside the callback, so an answer from the memo needs no connection.
      ReadHandle handle = catalog->reader();
      const db::ScanProgressCounts counts = db::scan_progress_counts(handle.conn(), scan_id);
      // Kept in the catalog's memo, which holds JSON.
      Json out = Json::array({counts.discovered, counts.hashed, counts.extracted, counts.errored,
                              counts.timed_out, counts.skipped,
                              util::or_null(counts.last_activity_at),
                              util::or_null(counts.started_at)});
      return std::optional<Json>(std::move(out));
    });
    // Read outside the memo, so ages keep growing while the counts are reused: a scan started at
    // 1000 shows 90 elapsed seconds at 1090 even if nothing was committed in between.
    const std::int64_t now = util::epoch_seconds_now();
    doc["discovered"] = as_int(read[0]);
    doc["hashed"] = as_int(read[1]);
    doc["extracted"] = as_int(read[2]);
    doc["errored"] = as_int(read[3]);
    // Every file not read: the failures and the time-outs.
    doc["timed_out"] = as_int(read[4]);
    // With 3 errored and 2 timed out this is 5.
    doc["not_read"] = as_int(read[3]) + as_int(read[4]);
    doc["skipped"] = as_int(read[5]);
    const Json& last = read[6];
    // Without any activity yet, both the time and its age are null, not an age counted from 0.
    doc["last_activity_at"] = last.is_number() ? Json(as_int(last)) : Json(nullptr);
    doc["last_activity_secs_ago"] = last.is_number() ? Json(now - as_int(last)) : Json(nullptr);
    // Without a start time these two members are not touched, so whatever the snapshot holds for
    // them stays.
    if (read[7].is_number()) {
      const std::int64_t started = as_int(read[7]);
      doc["started_at"] = started;
      doc["elapsed_secs"] = now - started;
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "status: scan progress", "event counts shown");
  }
}

// The model whose embeddings this server searches; never loads a vision library.
std::string vision_status_model(const VisionService& vision) {
  // The loaded provider names its own model. If there is none, or asking it throws anything at
  // all, the name is put together from the default scan settings as architecture, slash,
  // pretrained tag.
  if (const auto provider = vision.vision_provider()) {
    try {
      return provider->model_name();
    } catch (...) {
      util::log_swallowed_failure(log(), "status: provider model name", "default model named");
    }
  }
  const models::ScanConfig defaults;
  return defaults.vision_model_arch + "/" + defaults.vision_pretrained;
}

// The catalog's totals, in the document's order; a count that fails takes its fallback.
Json catalog_totals(db::Connection& conn, CatalogService& catalogs, const std::string& model) {
  Json doc = Json::object();
  // The file and image counts have no fallback of their own. If either throws, the whole function
  // is left, nothing is returned for the memo to keep, and add_catalog_totals fills in zeros.
  doc["total_files_indexed"] = db::count_live_files(conn);
  const std::int64_t images = db::count_live_images(conn);
  doc["total_images"] = images;
  try {
    doc["total_vision_eligible_images"] = db::count_vision_eligible_images(conn);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "status: vision-eligible count", "all images counted");
    // The count of all images stands in, so this total errs on the high side when the narrower
    // query fails.
    doc["total_vision_eligible_images"] = images;
  }
  // Declared outside the try because it is used again below, as part of the cache key and as the
  // fallback for the per-model count. It stays 0 if the query fails.
  std::int64_t embeddings = 0;
  try {
    embeddings = db::count_vision_embeddings(conn);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "status: embedding count", "shown as 0");
  }
  doc["total_vision_embeddings"] = embeddings;
  try {
    std::int64_t count = 0;
    // The stored count is looked up by the total number of embeddings together with the model, so
    // a change in either leads to a new query.
    if (const auto cached = catalogs.cached_model_count(embeddings, model)) {
      count = *cached;
    } else {
      count = db::count_vision_embeddings_for_model(conn, model);
      catalogs.store_model_count(embeddings, model, count);
    }
    // Written only once the count is known, so the model is never named beside a number that
    // belongs to all models.
    doc["vision_current_model"] = model;
    doc["total_vision_embeddings_current_model"] = count;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "status: current model's embedding count",
                                "all embeddings counted");
    // A null model tells the reader that the number below covers the embeddings of all models.
    doc["vision_current_model"] = nullptr;
    doc["total_vision_embeddings_current_model"] = embeddings;
  }
  return doc;
}

// The totals are counted again only after a commit to the catalog (or for another model).
void add_catalog_totals(Row& doc, CatalogService& catalogs, const VisionService& vision) {
  try {
    // The model is settled first because it belongs to the memo key; totals remembered for one
    // model are not served for another.
    const std::string model = vision_status_model(vision);
    const std::shared_ptr<CatalogHandles> catalog = catalogs.catalog();
    const Json totals = *catalog->remembered("status/totals/" + model, [&] {
      ReadHandle read = catalog->reader();
      return std::optional<Json>(catalog_totals(read.conn(), catalogs, model));
    });
    // Copied only after the totals are complete, replacing members of the same name in the
    // snapshot.
    for (const auto& [key, value] : totals.items()) doc[key] = value;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "status: catalog totals", "shown as 0");
    for (const char* key : {"total_files_indexed", "total_images", "total_vision_embeddings"}) {
      // Values already in the document are kept; just the gaps among these three members are
      // filled with 0. The other totals get no fallback here.
      if (!doc.contains(key)) doc[key] = 0;
    }
  }
}

}  // namespace

// The file is read again on each request, so a changed page is served without a restart. A file
// that cannot be read becomes a 500.
Response serve_page(const fs::path& page_file) {
  const std::optional<std::string> page = util::read_file(page_file);
  if (!page) throw HttpError(500, "UI not found");
  Response response;
  response.content_type = "text/html; charset=utf-8";
  response.body = *page;
  return response;
}

Response serve_status(const ScanService& scans, CatalogService& catalogs, VisionService& vision,
                      const InstanceService& instance) {
  Row doc = scans.snapshot();
  // The snapshot must carry "state" as a string, since any other type makes this conversion throw.
  const std::string state = doc["state"].get<std::string>();
  // For other states, or when the scan id is null, the snapshot's own counts stand.
  if ((state == "running" || state == "complete") && doc["scan_id"].is_number_integer()) {
    add_scan_progress(doc, catalogs, doc["scan_id"].get<std::int64_t>());
  }
  add_catalog_totals(doc, catalogs, vision);

  // Both stay false when there is no enricher or its status cannot be read.
  bool running = false, paused = false;
  if (const auto enricher = vision.bg_enricher()) {
    try {
      const Row status = enricher->status();
      // Read through truth_value with a default of false, so an absent member counts as not set.
      running = status.is_object() && truth_value(status.value("working", Json(false)));
      paused = status.is_object() && truth_value(status.value("paused", Json(false)));
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "status: enricher status", "shown as idle");
    }
  }
  doc["vision_enrichment_running"] = running;
  doc["vision_enrichment_paused"] = paused;

  doc["app_version"] = instance.build().value("app_version", Json(nullptr));
  doc["build_commit"] = instance.build().value("build_commit", Json(nullptr));
  // The facts are fetched once, and the members below are all filled from that one copy.
  const VisionService::Facts facts = vision.facts();
  doc["vision_enabled"] = facts.enabled;
  doc["vision_load_state"] = facts.load_state;
  doc["vision_load_error"] = facts.load_error ? Json(*facts.load_error) : Json(nullptr);
  // Present only when there is a reason, whereas the load error above is sent as null when there
  // is none.
  if (facts.disabled_reason) doc["vision_disabled_reason"] = *facts.disabled_reason;
  doc["safe_mode"] = instance.safe_mode();
  doc["instance"] = instance.instance_token();
  try {
    doc["vision_capability"] = vision.vision_capability();
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "status: vision capability", "shown as null");
    doc["vision_capability"] = nullptr;
  }
  const std::string path = catalogs.db_path();
  doc["db_path"] = path;
  std::error_code ec;
  // The error-code form does not throw for a missing file; the size becomes null and the rest of
  // the document is still built.
  const auto size = fs::file_size(path, ec);
  doc["db_size_bytes"] = ec ? Json(nullptr) : Json(static_cast<std::int64_t>(size));
  // Whether the catalog is still there and still a catalog: "ready", "missing" or "unreadable",
  // with the plain message of what is wrong.
  const CatalogService::DbState start_up = catalogs.db_state();
  // A catalog already found not ready at start-up is reported at once, without probing the file.
  // Otherwise catalog_problem examines the path on this request, so a catalog that goes missing
  // later is noticed.
  if (start_up.ready == false) {
    doc["db_state"] = "unreadable";
    doc["db_error"] = start_up.error ? Json(*start_up.error) : Json(nullptr);
  } else if (const auto problem = catalog_problem(path)) {
    doc["db_state"] = problem->state;
    doc["db_error"] = problem->message;
  } else {
    doc["db_state"] = "ready";
    doc["db_error"] = nullptr;
  }
  // What the one-time model download would fetch and how far one under way has come (a
  // filesystem probe; it fetches nothing).
  try {
    doc["vision_download"] = vision::download_snapshot(
        vision::plan_vision_download(), vision::vision_download_progress().snapshot());
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "status: vision download plan", "shown as null");
    doc["vision_download"] = nullptr;
  }
  return json_response(200, doc);
}

Response serve_health(const SetupService& setup, const CatalogService& catalogs,
                      VisionService& vision, const InstanceService& instance,
                      bool caller_knows_secret) {
  try {
    Row doc = health_document(setup, catalogs, vision, instance);
    // The token stops the server: only a caller that proved it is the owner learns it.
    if (doc.is_object() && !caller_knows_secret) doc.erase("instance");
    // A document that is not an object falls through to the minimal one, just as an exception
    // does.
    if (doc.is_object()) return json_response(200, doc);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "health", "minimal document served");
  }
  // Built from constants alone, so it depends on none of the services that may just have failed.
  // It carries no instance token.
  Row minimal = Row::object();
  minimal["app"] = "lumatrove";
  minimal["schema"] = kHealthSchema;
  minimal["status"] = "ready";
  minimal["server_ready"] = true;
  return json_response(200, minimal);
}

}  // namespace lumatrove::server
