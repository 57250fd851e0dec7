// The preview job routes. Every answer carries "ok"; the long work runs on the manager's thread.
#include "lumatrove/server/routes/previews.h"

#include <filesystem>

#include "lumatrove/db/file_access_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/preview/operations.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/server/preview_jobs.h"
#include "lumatrove/server/request_body.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// The logger is a function-local static, so it is made on the first call, under the language's
// thread-safe initialisation, and not while the program's globals are being set up.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server.previews");
  return logger;
}

// The operations in their declared order, as the "unknown operation" message lists them.
constexpr const char* kDeclaredOperations =
    "generate_missing, retry_failed, refresh_formats, rebuild_outdated, repair_locations, "
    "repair_orientation";

// Used for refusals that a handler decides by itself. Failures that arrive as exceptions are
// shaped by FailureRules instead, and both put "ok": false in the body.
Response failure(int status, const std::string& message) {
  return json_response(status, ok_false_body(message));
}

// What reading or starting the job's work failed on, as its own 503 answer.
FailureRules step_failed(const char* prefix) {
  // The prefix names the step that failed, so the estimate, status and failures routes share one
  // rule but answer with different texts, such as "cannot estimate: ".
  return ok_false_failures({{&is_unanswered, 503, prefix}});
}

// Takes the payload by value because it adds "ok" to it. Callers move their Json in, which avoids
// a copy, and an "ok" already in the payload is overwritten.
Response success(Json payload) {
  payload["ok"] = true;
  return json_response(200, payload);
}

// A value in its literal form: texts quoted, anything else as JSON writes it.
std::string literal(const Json& value) {
  return value.is_string() ? util::py_repr(value.get<std::string>()) : util::dumps(value);
}

// Any group other than "everyday" gets the maintenance label, so a new group needs its own case
// here or it will be shown under that heading.
const char* group_label(std::string_view group) {
  return group == "everyday" ? "Everyday" : "Maintenance & repair";
}

Json stages_not_run() {
  Json stages = Json::array();
  for (const char* stage : preview::kStagesNotRun) stages.push_back(stage);
  return stages;
}

// The catalog's writer for this family. Throws HttpError 503 when there is none to write.
WriteHandle preview_enrich_conn(CatalogService& catalogs) {
  // The path is checked before the writer is asked for, so a missing catalog gets a message that
  // names the path. is_regular_file gets an error code, so a path that cannot be examined counts
  // as not found instead of throwing.
  const std::string path = catalogs.db_path();
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) {
    throw HttpError(503, "catalog database not found: " +
                             (path.empty() ? std::string("(no path)") : path));
  }
  try {
    // The caller receives the handle itself and must keep it in a named local while it uses the
    // reference from conn(), as the handlers below do.
    return catalogs.catalog()->writer();
  } catch (const std::exception& e) {
    throw HttpError(503, std::string("cannot open catalog: ") + e.what());
  }
}

// Lets a query string go through the same parser as a JSON body. An absent parameter becomes null,
// while one that is present but empty becomes "", so the parser can tell them apart. Values that
// are present arrive as texts, numbers included.
Json param_or_null(const Request& request, const char* name) {
  const auto value = request.param(name);
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Checks the operation first, then the repository id, then the formats, and last whether the
// operation and the formats fit together. The first check that fails ends the work and returns its
// message as the string alternative, so callers test for std::string before they take the scope.
std::variant<PreviewJobScope, std::string> parse_enrich_scope(const Json& operation,
                                                              const Json& repository_id,
                                                              const Json& formats) {
  PreviewJobScope scope;
  std::string name;
  if (operation.is_string()) {
    // Case and outer blanks do not matter: " Retry_Failed " is looked up as "retry_failed". A
    // value that is neither text nor null is looked up by its JSON text, so it is refused by name
    // and does not throw a type error.
    name = util::to_lower_ascii(util::trim(operation.get<std::string>()));
  } else if (!operation.is_null()) {
    name = util::dumps(operation);
  }
  const auto op = preview::valid_operation(name);
  if (!op) {
    // A null operation is reported as None, and other values in the trimmed, lower-case form that
    // was looked up, in quotes.
    return "unknown operation " + (operation.is_null() ? std::string("None") : literal(name)) +
           "; must be one of: " + kDeclaredOperations;
  }
  scope.operation = *op;

  // Null, a blank text and "all" in any case mean the whole catalog, and scope.repository_id then
  // stays empty. A number skips this test and goes on to the id checks.
  const bool every_repository =
      repository_id.is_null() ||
      (repository_id.is_string() &&
       (util::trim(repository_id.get<std::string>()).empty() ||
        util::to_lower_ascii(util::trim(repository_id.get<std::string>())) == "all"));
  if (!every_repository) {
    // A JSON integer and a text such as "12" both give 12. Other kinds, for example 1.5 or true,
    // leave `id` empty and are refused with the value shown as it came.
    std::optional<std::int64_t> id;
    if (repository_id.is_number_integer()) {
      id = repository_id.get<std::int64_t>();
    } else if (repository_id.is_string()) {
      id = parse_int_text(repository_id.get<std::string>());
    }
    if (!id) return "invalid repository_id " + literal(repository_id) + "; must be an integer";
    // Zero and negative numbers are refused here without the catalog. Whether a positive id exists
    // is left to handle_preview_job_start, which has a connection.
    if (*id <= 0) return "repository_id must be a positive integer, got " + std::to_string(*id);
    scope.repository_id = id;
  }

  std::vector<std::string> keys;
  if (formats.is_string()) {
    for (const std::string& piece : util::split(formats.get<std::string>(), ',')) {
      // Blank pieces are dropped, so "a,,b," gives two keys. The piece is passed on as written,
      // since the trim serves just this test. Array elements get no such test, and an empty text
      // in an array reaches validate_format_keys.
      if (!util::trim(piece).empty()) keys.push_back(piece);
    }
  } else if (formats.is_array()) {
    for (const Json& key : formats) {
      if (!key.is_string()) return "formats must be format keys, got " + util::dumps(key);
      keys.push_back(key.get<std::string>());
    }
  } else if (!formats.is_null()) {
    return "formats must be a list of format keys or a comma-separated text, got " +
           util::dumps(formats);
  }
  // One rejected key refuses the request, even when others were accepted, so a job does not start
  // with part of what was asked for.
  const auto [accepted, rejected] = preview::validate_format_keys(keys);
  if (!rejected.empty()) {
    std::vector<std::string> quoted;
    for (const auto& key : rejected) quoted.push_back(util::py_repr(key));
    return "unsupported format " + util::join(quoted, ", ") +
           "; Lumatrove can currently preview: " + util::join(preview::format_keys(), ", ");
  }
  const std::string op_text(preview::to_string(*op));
  // The selection is checked against the operation in both directions: refresh_formats must have a
  // format, and an operation that is not format-scoped must have none. For the remaining
  // operations the selection is optional.
  if (*op == preview::Operation::refresh_formats && accepted.empty()) {
    return "operation " + util::py_repr(op_text) + " requires at least one format";
  }
  if (!accepted.empty() && !preview::is_format_scoped(*op)) {
    return "operation " + util::py_repr(op_text) + " does not take a format selection";
  }
  // With no selection, scope.formats keeps its default value, which is how "no format filter"
  // reaches estimate and start.
  if (!accepted.empty()) scope.formats = accepted;
  return scope;
}

preview::PreviewJobManager& preview_job_manager(PreviewJobService& previews,
                                                const CatalogService& catalogs) {
  // The service keeps the manager for as long as the server lives.
  return previews.preview_jobs_or_make(catalogs.db_path()).manager();
}

// Takes neither the catalog nor the job manager, so this route does not depend on
// preview_enrich_conn and its 503 answers.
Response serve_preview_capabilities() {
  Row body = Row::object();
  body["ok"] = true;
  body["engine_version"] = preview::kPreviewEngineVersion;
  body["formats"] = preview::capability_payload(false);
  Json operations = Json::array();
  // The listing follows kOperationOrder. The text in kDeclaredOperations is written by hand, so a
  // new operation has to be added there too, or the "unknown operation" message will leave it out.
  for (const preview::Operation op : preview::kOperationOrder) {
    Row entry = Row::object();
    entry["operation"] = preview::to_string(op);
    entry["label"] = preview::operation_label(op);
    entry["description"] = preview::operation_description(op);
    entry["group"] = preview::operation_group(op);
    entry["group_label"] = group_label(preview::operation_group(op));
    entry["format_scoped"] = preview::is_format_scoped(op);
    operations.push_back(std::move(entry));
  }
  body["operations"] = std::move(operations);
  body["stages_not_run"] = stages_not_run();
  return json_response(200, body);
}

Response serve_preview_estimate(CatalogService& catalogs, const Request& request) {
  // The scope is parsed before the catalog is touched, so a bad query is answered with 400 even
  // when the catalog is missing.
  auto parsed = parse_enrich_scope(param_or_null(request, "operation"),
                                   param_or_null(request, "repository_id"),
                                   param_or_null(request, "formats"));
  if (auto* error = std::get_if<std::string>(&parsed)) return failure(400, *error);
  const auto& scope = std::get<PreviewJobScope>(parsed);
  WriteHandle write = preview_enrich_conn(catalogs);
  db::Connection& conn = write.conn();
  Json payload =
      preview::estimate(conn, scope.operation, scope.repository_id, scope.formats).to_payload();
  return success(std::move(payload));
}

Response serve_preview_job_status(PreviewJobService& previews, CatalogService& catalogs) {
  WriteHandle write = preview_enrich_conn(catalogs);
  db::Connection& conn = write.conn();
  // The status is read through this request's own connection, which is handed to the manager as a
  // pointer. `write` therefore has to outlive the call.
  Json payload = preview_job_manager(previews, catalogs).status(&conn).to_payload();
  return success(std::move(payload));
}

Response serve_preview_failures(CatalogService& catalogs, const Request& request) {
  // Used when the parameter is absent. A parameter that is present must parse: "0" is accepted,
  // while an empty text, "abc" and "-1" are answered with 400 and do not fall back to 50.
  std::int64_t limit = 50;
  if (const auto text = request.param("limit")) {
    const auto value = parse_int_text(*text);
    if (!value) {
      return failure(
          400, "invalid \"limit\" " + util::py_repr(*text) + "; must be a non-negative integer");
    }
    if (*value < 0) return failure(400, "\"limit\" must be a non-negative integer");
    limit = *value;
  }
  WriteHandle write = preview_enrich_conn(catalogs);
  db::Connection& conn = write.conn();
  Json failures = preview::recent_failures(conn, limit);
  Row body = Row::object();
  body["ok"] = true;
  // Echoes the limit that was applied, so a caller that sent none can see the default.
  body["limit"] = limit;
  body["failures"] = std::move(failures);
  return json_response(200, body);
}

Response handle_preview_job_start(PreviewJobService& previews, CatalogService& catalogs,
                                  const Request& request) {
  if (request.body.empty()) return failure(400, "Request body is required.");
  const Json body = parse_body_json(request.body);
  if (!body.is_object()) return failure(400, "Request body must be a JSON object.");
  // A missing member and an explicit null both read as null, the "absent" value of
  // parse_enrich_scope. value() throws on anything but an object, so the is_object check has to
  // come first.
  auto member = [&](const char* name) { return body.value(name, Json(nullptr)); };
  auto parsed = parse_enrich_scope(member("operation"), member("repository_id"), member("formats"));
  if (auto* error = std::get_if<std::string>(&parsed)) return failure(400, *error);
  const auto& scope = std::get<PreviewJobScope>(parsed);
  WriteHandle write = preview_enrich_conn(catalogs);
  db::Connection& conn = write.conn();
  // Done before the manager is asked for, so an unknown repository starts no job. An empty
  // repository_id means the whole catalog and skips the check.
  if (scope.repository_id && !db::drive_exists(conn, *scope.repository_id)) {
    return failure(400, "no repository with id " + std::to_string(*scope.repository_id));
  }
  auto& manager = preview_job_manager(previews, catalogs);
  // A start that is refused leaves by exception. PreviewJobConflict becomes 409 through
  // preview_job_start_failures, so this code handles just the success path.
  const std::int64_t job_id =
      manager.start(scope.operation, scope.repository_id, scope.formats, &conn);
  // The status is read after start has returned, and the new job's id is added to it, so the
  // caller gets both in one answer.
  Json payload = manager.status(&conn).to_payload();
  payload["ok"] = true;
  payload["job_id"] = job_id;
  return json_response(200, payload);
}

// The start route is not among those added by add_preview_job_get_routes, so whoever registers it
// has to attach these rules to it. The conflict has no prefix, while other failures are introduced
// with "cannot start the preview job: ".
FailureRules preview_job_start_failures() {
  return ok_false_failures({{&is_kind<preview::PreviewJobConflict>, 409},
                            {&is_unanswered, 503, "cannot start the preview job: "}});
}

Response handle_preview_job_cancel(PreviewJobService& previews, CatalogService& catalogs) {
  auto& manager = preview_job_manager(previews, catalogs);
  // The cancel comes first and needs no connection from this request, so it reaches the manager
  // even when the catalog cannot be opened afterwards.
  const bool was_running = manager.cancel();
  // The short answer for when the status cannot be read. It keeps "ok" and "was_running", the two
  // members the full answer adds as well.
  auto fallback = [&] {
    Row body = Row::object();
    body["ok"] = true;
    body["was_running"] = was_running;
    body["status"] = "cancelled";
    return json_response(200, body);
  };
  // By now the cancel has been passed on, so a failed status read must not turn the answer into an
  // error. It is logged, and the caller still gets a 200 answer.
  try {
    WriteHandle write = preview_enrich_conn(catalogs);
    Json payload = manager.status(&write.conn()).to_payload();
    payload["ok"] = true;
    payload["was_running"] = was_running;
    return json_response(200, payload);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "preview cancel: job status", "short answer");
    return fallback();
  }
}

// The lambdas hold the services by reference, so both must outlive the router. The capabilities
// route gets no failure rule of its own, while the three that open the catalog each name their
// step.
void add_preview_job_get_routes(Router& router, PreviewJobService& previews,
                                CatalogService& catalogs) {
  router.add("GET", "/enrichment/preview/capabilities",
             [](const Request&) { return serve_preview_capabilities(); });
  router
      .add("GET", "/enrichment/preview/estimate",
           [&catalogs](const Request& request) { return serve_preview_estimate(catalogs, request); })
      .answering(step_failed("cannot estimate: "));
  router
      .add("GET", "/enrichment/preview/status",
           [&previews, &catalogs](const Request&) {
             return serve_preview_job_status(previews, catalogs);
           })
      .answering(step_failed("cannot read job status: "));
  router
      .add("GET", "/enrichment/preview/failures",
           [&catalogs](const Request& request) { return serve_preview_failures(catalogs, request); })
      .answering(step_failed("cannot read failures: "));
}

}  // namespace lumatrove::server
