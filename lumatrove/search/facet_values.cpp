// Facet request values as text.
#include "lumatrove/search/facet_values.h"
#include "lumatrove/util/json.h"

namespace lumatrove::search::detail {

// Turns JSON request items into text so that facet routines can handle strings, numbers and nulls
// alike; input that is not an array yields an empty list.
std::string item_text(const Json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_null()) return "None";
  return item.dump();
}

std::vector<std::string> texts_of(const Json& items) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) out.push_back(item_text(item));
  return out;
}

}  // namespace lumatrove::search::detail
