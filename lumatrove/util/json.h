// JSON values in member order, and a writer that reproduces the system's fixed JSON text forms.
#pragma once

#include <nlohmann/json.hpp>

#include "lumatrove/util/json_fwd.h"

// One copy of the value type's members for the whole program (util/json.cpp): every file that
// includes this header would otherwise compile them again.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
