// The JSON value's name and the writer's and parser's declarations, without the JSON library's
// definitions. A header that only names Json (parameters, results, pointers) includes this one;
// code that builds or reads a value includes util/json.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lumatrove {

// Catalog rows, payloads and mappings: member order is part of the contract.
using Row = nlohmann::ordered_json;
using Json = nlohmann::ordered_json;

namespace util {

struct DumpOptions {
  // Negative: one line. Otherwise one member per line, indented by this many blanks per level.
  int indent = -1;
  bool sort_keys = false;
  // Escape every character outside ASCII as \uXXXX (surrogate pairs above U+FFFF).
  bool ensure_ascii = true;
  // Between members; default ", " on one line and "," when indented.
  std::optional<std::string> item_separator{};
  std::string key_separator = ": ";
};

// Writes `value` as JSON text. Defaults give the compact form with ", " and ": " and ASCII escapes.
std::string dumps(const Json& value, const DumpOptions& options = {});

// Parses JSON text; throws ValueError with the parser's message on malformed input.
Json parse_json(std::string_view text);

}  // namespace util
}  // namespace lumatrove
