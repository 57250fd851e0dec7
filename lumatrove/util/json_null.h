// The JSON of an optional value: the value itself, or null when it is absent.
#pragma once

#include <optional>

#include "lumatrove/util/json.h"

namespace lumatrove::util {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace lumatrove::util
