// The wording of a value refused because it lies outside a fixed set of names.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/util/text.h"

namespace lumatrove::db {

// The allowed names sorted and listed as ['a', 'b'], each quoted the way messages quote values.
template <typename Names>
std::string sorted_choices(const Names& names) {
  std::vector<std::string> sorted(std::begin(names), std::end(names));
  std::sort(sorted.begin(), sorted.end());
  std::string out = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ", ";
    out += util::py_repr(sorted[i]);
  }
  return out + "]";
}

// head + the quoted value + ". Must be one of: " + the sorted allowed names.
template <typename Names>
std::string not_one_of(std::string_view head, std::string_view value, const Names& names) {
  return std::string(head) + util::py_repr(value) + ". Must be one of: " + sorted_choices(names);
}

}  // namespace lumatrove::db
