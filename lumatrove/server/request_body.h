// Request bodies read as JSON: one nesting limit for every route that takes a body.
#pragma once

#include <string_view>

#include "lumatrove/util/json.h"
#include "lumatrove/util/json_depth.h"

namespace lumatrove::server {

// Deep enough for every body a route takes; a deeper body is refused before it is built, since
// copying or writing such a value would recurse once per level on the request's thread.
inline constexpr int REQUEST_BODY_MAX_DEPTH = 64;

// The body as JSON. Throws ValueError for malformed text and util::JsonTooDeepError (a ValueError)
// for text nested deeper than REQUEST_BODY_MAX_DEPTH.
inline Json parse_request_body(std::string_view body) {
  return util::parse_json(body, REQUEST_BODY_MAX_DEPTH);
}

}  // namespace lumatrove::server
