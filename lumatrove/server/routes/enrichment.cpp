// The vision enrichment and enrichment queue routes. Every answer carries "ok"; the two GET
// routes only read, on a read-only connection that never creates or migrates the catalog.
#include "lumatrove/server/routes/enrichment.h"

#include <filesystem>
#include <variant>

#include "lumatrove/db/connection.h"
#include "lumatrove/enrichment/queue.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// Reports the state of image enrichment and wakes the background enricher for images that still
// lack a Vision embedding. Both GET handlers open a catalog reader and count queue rows within the
// extension scope of an enricher, so they count "vision" the same way. The start handler opens no
// catalog itself: it asks VisionService for the capability and the background enricher, then
// refuses with 409 or answers 200 once the enricher accepts the request. Some refusals are
// returned as ok-false bodies and others are thrown as HttpError for the router to answer.
constexpr const char* kNotReady =
    "Vision is not ready, so embeddings cannot be generated right now.";
constexpr const char* kNothingToGenerate =
    "Nothing to generate: every image Lumatrove can index already has a Vision embedding. Scan "
    "new photos first.";
constexpr const char* kNoWorker =
    "The background enrichment worker is not running. Restart Lumatrove and try again; the log "
    "file has details.";

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server.enrichment");
  return logger;
}

// Returns the refusal instead of throwing it, so a caller must return the result to stop.
Response failure(int status, const std::string& message) {
  return json_response(status, ok_false_body(message));
}

// A read-only reader of the catalog. Throws HttpError 503 when there is none to read; a missing
// catalog stays missing.
ReadHandle open_catalog_readonly(CatalogService& catalogs) {
  const std::string path = catalogs.db_path();
  std::error_code ec;
  // The error_code overload of exists gives false on a file system error instead of throwing, so
  // an unreadable path also ends in the 503 below. An in-memory catalog is refused because there
  // is no file to look for.
  if (path.empty() || path == ":memory:" || !fs::exists(path, ec)) {
    throw HttpError(503, "catalog database not found: " +
                             (path.empty() ? std::string("(no path)") : path));
  }
  try {
    return catalogs.catalog()->reader();
  } catch (const std::exception& e) {
    throw HttpError(503, std::string("cannot open catalog read-only: ") + e.what());
  }
}

// Limits counts and listings to the extensions that belong to this enricher. Counts and rows must
// use the same scope, or the listed files would not match the totals beside them.
enrichment::QueueScope scope_for(const std::string& enricher_name) {
  enrichment::QueueScope scope;
  scope.extensions = enrichment::extension_scope_for(enricher_name);
  return scope;
}

std::string state_list() {
  std::string out;
  // The states are written out by hand, so a new QueueState has to be added here too or the error
  // text will not offer it.
  for (auto state : {enrichment::QueueState::PENDING, enrichment::QueueState::COMPLETE,
                     enrichment::QueueState::FAILED, enrichment::QueueState::SKIPPED,
                     enrichment::QueueState::INELIGIBLE, enrichment::QueueState::MISSING_SOURCE,
                     enrichment::QueueState::OTHER}) {
    if (!out.empty()) out += ", ";
    out += enrichment::state_value(state);
  }
  return out;
}

Json counts_payload(const enrichment::QueueCounts& counts) {
  Row out = Row::object();
  out["pending"] = counts.pending;
  out["complete"] = counts.complete;
  out["failed"] = counts.failed;
  out["skipped"] = counts.skipped;
  out["missing_source"] = counts.missing_source;
  out["ineligible"] = counts.ineligible;
  out["other"] = counts.other;
  // "total" is the eligible count, not a sum of the fields above it.
  out["total"] = counts.eligible;
  out["attempt_next"] = counts.attempt_next();
  return out;
}

}  // namespace

Response serve_vision_enrichment_status(CatalogService& catalogs, VisionService& vision) {
  // The handle stays in a local because conn is a reference obtained from it and is used until the
  // body is complete.
  ReadHandle read = open_catalog_readonly(catalogs);
  db::Connection& conn = read.conn();
  Row body = Row::object();
  body["ok"] = true;
  body["capability"] = vision.vision_capability(&conn);
  try {
    // A database error here costs just the queue part: the capability is still answered with 200
    // and "queue" is null. Other exceptions are not caught and leave the handler.
    body["queue"] = enrichment::queue_counts(conn, "vision", scope_for("vision")).as_dict();
  } catch (const db::SqliteError&) {
    util::log_swallowed_failure(log(), "vision status: queue counts", "queue null");
    body["queue"] = nullptr;
  }
  return json_response(200, body);
}

Response handle_vision_enrichment_start(VisionService& vision) {
  // The capability is read once and repeated in each answer, so a refusal shows the same state the
  // decision was based on.
  const Row capability = vision.vision_capability();
  // Builds the 409 body. "pending" appears in it just when a count is passed, which is the case
  // for the nothing-to-generate refusal.
  auto refuse = [&](const char* message, std::optional<std::int64_t> pending = std::nullopt) {
    Row body = Row::object();
    body["ok"] = false;
    body["error"] = message;
    if (pending) body["pending"] = *pending;
    body["capability"] = capability;
    return json_response(409, body);
  };
  // A report without a "state" reads as null, which differs from "ready", so it is refused as
  // well.
  if (capability.value("state", Json(nullptr)) != "ready") return refuse(kNotReady);

  const auto enricher = vision.bg_enricher();
  // Empty means unknown, which is not the same as zero. With no enricher, or when counting fails,
  // it stays empty and the zero check below lets the request through.
  std::optional<std::int64_t> pending;
  if (enricher) {
    try {
      pending = enricher->pending_work_count();
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "vision start: pending count", "count unknown");
    }
  }
  if (pending && *pending == 0) return refuse(kNothingToGenerate, 0);

  bool woken = false;
  if (enricher) {
    try {
      woken = enricher->request_missing_run();
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "vision start: request", "no worker woken");
    }
  }
  // Reached with no enricher, with a request that threw, and with one the enricher declined; all
  // three give the same 409.
  if (!woken) return refuse(kNoWorker);

  Row body = Row::object();
  body["ok"] = true;
  // A count of 1 gives "(1 image to go)", 3 gives "(3 images to go)", and an unknown count leaves
  // the bracket out.
  body["message"] =
      pending ? "Generating missing Vision embeddings in the background (" +
                    std::to_string(*pending) + " image" + (*pending == 1 ? "" : "s") + " to go)."
              : std::string("Generating missing Vision embeddings in the background.");
  body["pending"] = pending ? Json(*pending) : Json(nullptr);
  body["capability"] = capability;
  return json_response(200, body);
}

// Checks the parameters before opening the catalog, so a bad query gets its 400 even when the
// catalog is missing. The counts are always answered; rows are listed just when a state is given.
Response serve_enrichment_queue(CatalogService& catalogs, const Request& request) {
  const std::string name = util::trim(request.param("enricher").value_or(""));
  if (name.empty()) {
    return failure(400,
                   "missing required query parameter \"enricher\" (e.g. "
                   "/enrichment/queue?enricher=vision)");
  }
  std::optional<enrichment::QueueState> state;
  if (const auto text = request.param("state")) {
    state = enrichment::parse_queue_state(*text);
    if (!state) {
      return failure(
          400, "invalid \"state\" " + util::py_repr(*text) + "; must be one of: " + state_list());
    }
  }
  // Zero stands for "no limit asked for", so an explicit limit=0 behaves like a missing one.
  std::int64_t limit = 0;
  if (const auto text = request.param("limit")) {
    const auto value = parse_int_text(*text);
    if (!value) {
      return failure(
          400, "invalid \"limit\" " + util::py_repr(*text) + "; must be a non-negative integer");
    }
    if (*value < 0) {
      return failure(400,
                     "\"limit\" must be a non-negative integer, got " + std::to_string(*value));
    }
    limit = *value;
  }

  ReadHandle read = open_catalog_readonly(catalogs);
  db::Connection& conn = read.conn();
  const enrichment::QueueScope scope = scope_for(name);
  enrichment::QueueCounts counts;
  try {
    counts = enrichment::queue_counts(conn, name, scope);
  } catch (const std::exception& e) {
    throw HttpError(503, std::string("cannot read enrichment queue: ") + e.what());
  }
  std::int64_t cap = 0;
  Json rows = Json::array();
  if (state) {
    // With a state, limit=25 lists up to 25 rows, while limit=0 or no limit uses the default of
    // 100. Without a state the cap stays 0 and that is what "limit" reports, whatever the caller
    // sent.
    cap = limit > 0 ? limit : kDefaultEnrichQueueRows;
    try {
      for (const auto& row : enrichment::files_in_state(conn, name, *state, scope, cap)) {
        Row item = Row::object();
        item["file_id"] = row.file_id;
        item["path"] = row.path;
        item["status"] = enrichment::state_value(row.state);
        rows.push_back(std::move(item));
      }
    } catch (const std::exception& e) {
      throw HttpError(503, std::string("cannot list enrichment queue rows: ") + e.what());
    }
  }
  Row body = Row::object();
  body["ok"] = true;
  body["enricher"] = name;
  body["counts"] = counts_payload(counts);
  body["state"] = state ? Json(enrichment::state_value(*state)) : Json(nullptr);
  body["limit"] = cap;
  body["rows"] = std::move(rows);
  return json_response(200, body);
}

void add_enrichment_get_routes(Router& router, CatalogService& catalogs, VisionService& vision) {
  // The lambdas hold references to the services, so both must outlive the router.
  router
      .add("GET", "/enrichment/vision/status",
           [&catalogs, &vision](const Request&) {
             return serve_vision_enrichment_status(catalogs, vision);
           })
      .answering(ok_false_failures({{&is_unanswered, 500}}));
  router
      .add("GET", "/enrichment/queue",
           [&catalogs](const Request& request) { return serve_enrichment_queue(catalogs, request); })
      .answering(ok_false_failures());
}

void add_vision_enrichment_start_route(Router& router, VisionService& vision) {
  router.add("POST", "/enrichment/vision/start",
             [&vision](const Request&) { return handle_vision_enrichment_start(vision); });
}

}  // namespace lumatrove::server
