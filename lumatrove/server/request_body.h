// Request bodies read as JSON: one nesting limit for every route that takes a body.
#pragma once

#include <string_view>

#include "lumatrove/server/http.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_depth.h"

namespace lumatrove::server {

// Deep enough for every body a route takes; a deeper body is refused before it is built, since
// copying or writing such a value would recurse once per level on the request's thread.
inline constexpr int kRequestBodyMaxDepth = 64;

// The body as JSON. Throws ValueError for malformed text and util::JsonTooDeepError (a ValueError)
// for text nested deeper than kRequestBodyMaxDepth.
inline Json parse_request_body(std::string_view body) {
  return util::parse_json(body, kRequestBodyMaxDepth);
}

// The body as JSON, as a route reads it. Throws HttpError 400 "Invalid JSON: <reason>" where
// parse_request_body throws ValueError.
inline Json parse_body_json(std::string_view body) {
  try {
    return parse_request_body(body);
  } catch (const ValueError& e) {
    throw HttpError(400, std::string("Invalid JSON: ") + e.what());
  }
}

// A body that must hold a JSON object. Throws HttpError 400 "Invalid JSON body." for text that
// does not parse and for any other value alike.
inline Json parse_object_body(std::string_view body) {
  try {
    Json parsed = parse_request_body(body);
    if (parsed.is_object()) return parsed;
  } catch (const ValueError&) {
  }
  throw HttpError(400, "Invalid JSON body.");
}

}  // namespace lumatrove::server
