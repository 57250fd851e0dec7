// Reading request values for the facet routines: items as text, the way they were sent.
#pragma once

#include <string>
#include <vector>

#include "lumatrove/util/json_fwd.h"

namespace lumatrove::search::detail {

// A string as it is, null as "None", anything else as its JSON text.
std::string item_text(const Json& item);
// The items of an array as text; empty for anything that is not an array.
std::vector<std::string> texts_of(const Json& items);

}  // namespace lumatrove::search::detail
