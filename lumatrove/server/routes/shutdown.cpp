// POST /shutdown, guarded by the instance token.
#include "lumatrove/server/request_body.h"
#include "lumatrove/server/routes/routes.h"
#include "lumatrove/util/crypto.h"
#include "lumatrove/util/log_failure.h"

namespace lumatrove::server {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server");
  return logger;
}

}  // namespace

Json body_object_or_empty(const Request& request) {
  if (request.body.empty()) return Json::object();
  try {
    Json body = parse_request_body(request.body);
    return body.is_object() ? body : Json::object();
  } catch (const util::JsonTooDeepError& e) {
    // Not a slip of the page: refused, never read as an empty body.
    throw HttpError(400, std::string("Invalid JSON: ") + e.what());
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "request body", "read as empty", logging::Level::DEBUG);
    return Json::object();
  }
}

std::variant<Json, Response> required_body_object(const Request& request) {
  if (request.body.empty()) return error_response(400, "Request body is required.");
  const Json body = parse_body_json(request.body);
  if (!body.is_object()) return error_response(400, "Request body must be a JSON object.");
  return body;
}

Response handle_shutdown(InstanceService& instance, const Request& request) {
  const Json body = body_object_or_empty(request);
  const std::string token = body.contains("token") && body["token"].is_string()
                                ? body["token"].get<std::string>()
                                : std::string();
  const std::string& expected = instance.instance_token();
  // Compared in constant time; an empty token never matches.
  if (!util::secrets_match(token, expected)) return error_response(403, "invalid shutdown token");
  // The serve loop is told from its own thread, so this answer is written before the listener
  // closes (closing waits for the connection threads).
  instance.stop_serving_soon();
  Row answer = Row::object();
  answer["ok"] = true;
  answer["stopping"] = true;
  return json_response(200, answer);
}

}  // namespace lumatrove::server
