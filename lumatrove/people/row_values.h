// Reading the people stores' row values into typed fields and writing optional fields back out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"

namespace lumatrove::people::detail {

// The column's text, or nothing for null (or a value of another type).
inline std::optional<std::string> text_or_none(const Row& row, std::string_view column) {
  const auto it = row.find(column);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The column's integer, or nothing for null (or a value of another type).
inline std::optional<std::int64_t> int_or_none(const Row& row, std::string_view column) {
  const auto it = row.find(column);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

inline std::string text_of(const Row& row, std::string_view column) {
  return text_or_none(row, column).value_or(std::string());
}

inline std::int64_t int_of(const Row& row, std::string_view column) {
  return int_or_none(row, column).value_or(0);
}

using util::or_null;

}  // namespace lumatrove::people::detail
