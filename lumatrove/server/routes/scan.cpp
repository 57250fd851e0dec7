// POST /scan and POST /scan/stop.
#include "lumatrove/util/errors.h"
#include "lumatrove/server/routes/routes.h"

namespace lumatrove::server {

Response handle_scan_start(ScanService& scans, const CatalogService& catalogs,
                           const Request& request) {
  auto parsed = required_body_object(request);
  if (auto* refusal = std::get_if<Response>(&parsed)) return std::move(*refusal);
  Json body = std::move(std::get<Json>(parsed));
  if (!body.contains("path")) return error_response(400, "'path' key is required.");
  const Json& path_value = body["path"];
  const std::string path =
      path_value.is_string() ? path_value.get<std::string>() : util::dumps(path_value);
  const bool force_reextract =
      body.contains("force_reextract") && truth_value(body["force_reextract"]);
  const bool enable_ocr = body.contains("enable_ocr") && truth_value(body["enable_ocr"]);
  // The scan writes the catalog it is given: one that was deleted would be created anew, empty.
  if (const auto problem = catalog_problem(catalogs.db_path())) {
    return error_response(503, problem->message, "catalog-" + problem->state);
  }
  const std::int64_t scan_id =
      scans.start_scan(path, catalogs.db_path(), force_reextract, enable_ocr);
  Row answer = Row::object();
  answer["scan_id"] = scan_id;
  answer["state"] = "running";
  answer["root_path"] = path;
  return json_response(200, answer);
}

FailureRules scan_start_failures() {
  // A scan already running, and a path that is no folder to scan.
  return {.kinds = {{&is_kind<RuntimeError>, 409},
                    {&is_kind<FileNotFoundError>, 400},
                    {&is_kind<NotADirectoryError>, 400}}};
}

Response handle_scan_stop(ScanService& scans) {
  const StopAnswer stop = scans.request_stop();
  Row answer = Row::object();
  answer["stopped"] = stop.stopped;
  if (!stop.stopped) answer["reason"] = stop.reason;
  return json_response(200, answer);
}

}  // namespace lumatrove::server
