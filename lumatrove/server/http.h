// One HTTP request as the routes see it, and the answer a route gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::server {

struct Request {
  std::string method;
  // The request target before "?", exactly as sent (no percent decoding).
  std::string path;
  // Query parameters decoded as form fields; of a repeated name the first value is kept.
  std::map<std::string, std::string> query;
  // Header names in lower case; of a repeated header the first value is kept.
  std::map<std::string, std::string> headers;
  std::string body;
  // More than one Host header came: the request names no single server and is refused.
  bool host_repeated = false;

  // The parameter's value, or nothing when it is absent or empty.
  std::optional<std::string> param(const std::string& name) const;
  // The header's value (name in any case), or nothing when it is absent.
  std::optional<std::string> header(const std::string& name) const;
};

// A body read piece by piece while it is written, so a large file is never held in memory.
struct StreamedBody {
  std::uint64_t length = 0;  // the Content-Length sent
  std::size_t block_size = 262144;
  // Copies at most `max` bytes from body offset `pos` into `out`; returns the count, or 0 when
  // the source ended early or failed, which ends the answer by closing the connection. Called on
  // the connection's own thread, never after the answer ended.
  std::function<std::size_t(std::uint64_t pos, char* out, std::size_t max)> read;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent without a body (HEAD answers); Content-Length still gives the size of the body or the
  // stream, so HEAD carries the headers GET would send.
  bool headers_only = false;
  // When set, the body comes from here instead of `body`.
  std::shared_ptr<StreamedBody> stream{};
};

// A JSON answer: ", " and ": " separators, every character outside ASCII escaped, members in the
// order they were built, no trailing newline.
Response json_response(int status, const Json& data);
// {"error": message}, with "code" when a slug is given.
Response error_response(int status, const std::string& message,
                        const std::optional<std::string>& code = std::nullopt);

// Thrown by a route to be answered with this status and error_response's body; for statuses the
// exception kinds themselves do not imply.
class HttpError : public Error {
 public:
  HttpError(int status, const std::string& message, std::optional<std::string> code = std::nullopt)
      : Error(message), status(status), code(std::move(code)) {}
  const char* kind() const noexcept override { return "HttpError"; }
  int status;
  std::optional<std::string> code;
};

// A JSON value's truth: false, null, 0, an empty text, array or object are false.
bool truth_value(const Json& value);

}  // namespace lumatrove::server
