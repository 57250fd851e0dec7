// Request look-ups and the JSON answer form shared by every route.
#include "lumatrove/server/http.h"

#include "lumatrove/util/json.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

// An empty value counts as absent, so "?q=" and no q at all look the same to a route.
std::optional<std::string> Request::param(const std::string& name) const {
  const auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::header(const std::string& name) const {
  // The listener stores names in lower case, so the name asked for is lowered to match. Unlike
  // param, a header sent empty comes back as an empty string.
  const auto it = headers.find(util::to_lower_ascii(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Response json_response(int status, const Json& data) {
  Response response;
  response.status = status;
  response.body = util::dumps(data);
  return response;
}

Response error_response(int status, const std::string& message,
                        const std::optional<std::string>& code) {
  Json body = Json::object();
  body["error"] = message;
  // Without a slug the member is left out, not sent as null.
  if (code) body["code"] = *code;
  return json_response(status, body);
}

bool truth_value(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  // Negative zero is false too, while NaN compares unequal to 0.0 and so is true.
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // Only emptiness counts: "0" and "false" are true.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_binary()) return !value.get_binary().empty();
  // Elements are not looked at, so [0] is true.
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace lumatrove::server
