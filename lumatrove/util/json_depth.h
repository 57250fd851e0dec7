// Parsing JSON text from outside with a bound on how deeply its arrays and objects nest.
#pragma once

#include <string_view>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::util {

// JSON text whose arrays and objects nest deeper than a parse allows.
class JsonTooDeepError : public ValueError {
 public:
  explicit JsonTooDeepError(int max_depth);
  const char* kind() const noexcept override { return "JsonTooDeepError"; }
};

// As parse_json, but arrays and objects may nest at most `max_depth` levels (the outermost one is
// level 1); deeper text throws JsonTooDeepError as soon as the parser meets the first level too
// many. The parser keeps its own nesting on the heap, but copying, comparing and writing a value
// recurse once per level, so text from outside is bounded here before any of that can happen.
Json parse_json(std::string_view text, int max_depth);

}  // namespace lumatrove::util
